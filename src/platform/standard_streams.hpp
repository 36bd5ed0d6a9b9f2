#pragma once

#include "base/error.hpp"

namespace vantrell {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was started without. A
// closed standard output would otherwise be the lowest free descriptor, so the next file the
// program opens (an input, a temporary archive) would become standard output, and the summary
// line would be written into it. Called once at start-up, before any file is opened.
[[nodiscard]] Status open_missing_standard_streams();

}  // namespace vantrell
