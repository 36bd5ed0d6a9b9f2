#pragma once

namespace vantrell {

// Keeps freed memory in the process for reuse instead of handing it back to the system at once.
// A conversion allocates and frees payload-sized buffers over and over; returning them means
// fresh pages, and on virtual machines each first touch of a page costs more than the work done
// on it. Called once at start-up, before any thread is started.
void keep_freed_memory();

}  // namespace vantrell
