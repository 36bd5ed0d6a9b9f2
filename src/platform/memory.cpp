#include "platform/memory.hpp"

#include <malloc.h>

namespace vantrell {

void keep_freed_memory() {
    // Every block comes from the heap, where freed ones are reused (glibc maps blocks above its
    // threshold one by one and unmaps them on free); the heap is trimmed only once 512 MiB lie
    // free at its top. One heap serves every thread: with a heap per worker each keeps what its
    // jobs freed, and a conversion on eight workers held hundreds of MiB more than on one. A
    // failed setting keeps the default.
    (void)mallopt(M_ARENA_MAX, 1);
    (void)mallopt(M_MMAP_MAX, 0);
    (void)mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    (void)mallopt(M_TOP_PAD, 64 * 1024 * 1024);
}

}  // namespace vantrell
