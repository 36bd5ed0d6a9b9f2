#include "platform/memory.hpp"

#include <malloc.h>

namespace vantrell {

void keep_freed_memory() {
    // Blocks below 32 MiB come from the heap, where freed ones are reused; the heap is trimmed
    // only once 512 MiB lie free at its top. One heap serves every thread: with a heap per
    // worker each keeps what its jobs freed. Measured on eight workers, Release builds run
    // alternately on a busy 8-core machine, one heap against one per thread:
    // - six BXML documents of 8,000,000 renamed texts: 1864 against 2477 MiB peak; of
    //   11,000,000 changed texts: 2472 against 3160 MiB;
    // - 40 meshes of 12 MiB: 4.8 to 5.3 s against 3.9 to 5.4 s, 705 to 728 against 785 to
    //   816 MiB;
    // - the 1 GiB bench archive: 5.4 to 6.3 s against 5.3 to 6.1 s, 1073 against 1081 MiB.
    // Larger blocks (the decoded payloads of large fragments, their rewrites and packings) never
    // reach malloc from operator new: the program maps them itself (platform/large_blocks.cpp),
    // so whether glibc would have carved one from the heap or mapped it never decides where a
    // payload lives. The threshold is fixed at the same 32 MiB for what calls malloc directly:
    // a fixed one also keeps glibc from raising it on its own.
    // A failed setting keeps the default.
    (void)mallopt(M_ARENA_MAX, 1);
    (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    (void)mallopt(M_TOP_PAD, 64 * 1024 * 1024);
}

}  // namespace vantrell
