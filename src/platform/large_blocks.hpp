#pragma once

// Large blocks: the decoded payloads of large fragments, their rewrites and packings. They are
// mapped by the program itself rather than left to the heap, so where they live and when their
// pages go back to the system is decided here and nowhere else.

#include <cstddef>
#include <cstdint>

namespace vantrell {

// Blocks from this size on are large blocks.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{32} << 20;

// A block of at least `size` bytes (`size` >= kLargeBlockBytes), aligned to 2 MiB and backed by
// huge pages where the system has them: a freed block that is kept is reused first. Null when no
// block can be made; the caller then allocates elsewhere.
[[nodiscard]] void* allocate_large_block(std::size_t size) noexcept;

// Frees a block that allocate_large_block returned and tells true; any other pointer is left
// alone and gives false.
bool release_large_block(void* p) noexcept;

// Freed blocks are kept for reuse while what they hold is free in a decode budget: each budget
// adds what it has free and takes away what it hands out. Taking some away first unmaps kept
// blocks until they fit again, so a share never allocates beside kept bytes that its budget no
// longer leaves room for.
void allow_kept_blocks(std::uint64_t bytes) noexcept;
void disallow_kept_blocks(std::uint64_t bytes) noexcept;

// The bytes of the freed blocks kept for reuse.
[[nodiscard]] std::uint64_t kept_block_bytes() noexcept;

}  // namespace vantrell
