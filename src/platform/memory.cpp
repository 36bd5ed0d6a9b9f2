#include "platform/memory.hpp"

#include <malloc.h>

namespace vantrell {

void keep_freed_memory() {
    // Every block comes from the heap, where freed ones are reused (glibc maps blocks above its
    // threshold one by one and unmaps them on free); the heap is trimmed only once 512 MiB lie
    // free at its top. One heap serves every thread: with a heap per worker each keeps what its
    // jobs freed. Measured on eight workers, Release builds run alternately on a busy 8-core
    // machine, one heap against one per thread:
    // - six BXML documents of 8,000,000 renamed texts: 1864 against 2477 MiB peak; of
    //   11,000,000 changed texts: 2472 against 3160 MiB;
    // - 40 meshes of 12 MiB: 4.8 to 5.3 s against 3.9 to 5.4 s, 705 to 728 against 785 to
    //   816 MiB;
    // - the 1 GiB bench archive: 5.4 to 6.3 s against 5.3 to 6.1 s, 1073 against 1081 MiB.
    // The time it costs is within the runs' spread; the memory it saves is hundreds of MiB.
    // A failed setting keeps the default.
    (void)mallopt(M_ARENA_MAX, 1);
    (void)mallopt(M_MMAP_MAX, 0);
    (void)mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    (void)mallopt(M_TOP_PAD, 64 * 1024 * 1024);
}

}  // namespace vantrell
