#pragma once

// Large blocks: the decoded payloads of large fragments, their rewrites and packings. They are
// mapped by the program itself rather than left to the heap, so where they live and when their
// pages go back to the system is decided here and nowhere else.

#include <cstddef>
#include <cstdint>

// Set where a sanitizer's allocator serves operator new, so that it sees every block: the
// executables' own operator new (main/large_block_new.cpp) is then left out. GCC names the
// sanitizers with macros of their own, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTRELL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VANTRELL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace vantrell {

// Blocks from this size on are large blocks.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{32} << 20;

// A block of at least `size` bytes (`size` >= kLargeBlockBytes), aligned to 2 MiB and backed by
// huge pages where the system has them: a freed block that is kept is reused first, and one
// larger than the size is split, its tail kept apart for the next block. Null when no block can
// be made; the caller then allocates elsewhere.
[[nodiscard]] void* allocate_large_block(std::size_t size) noexcept;

// Frees a block that allocate_large_block returned and tells true; any other pointer is left
// alone and gives false.
bool release_large_block(void* p) noexcept;

// The one rule for kept blocks: the bytes they hold never stand above what is allowed. A
// release, a kept tail or a smaller allowance that would bring them past it unmaps kept blocks,
// the largest first, until they fit; with nothing allowed, a freed block goes back at once.
// What is allowed is the sum of what the callers hand on: a decode budget adds what it has free
// (and its reserve) and takes away what it hands out, before the share allocates, so a share
// never allocates beside kept bytes that its budget no longer leaves room for.
void allow_kept_blocks(std::uint64_t bytes) noexcept;
void disallow_kept_blocks(std::uint64_t bytes) noexcept;

// The bytes of the freed blocks kept for reuse.
[[nodiscard]] std::uint64_t kept_block_bytes() noexcept;

}  // namespace vantrell
