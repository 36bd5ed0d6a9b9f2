#pragma once

// Counts the memory a program holds through the global operator new, so that a test or a fuzz
// target can bound what a piece of code allocates:
//
//     const std::uint64_t before = alloc_counter::current();
//     alloc_counter::reset_peak();
//     run_the_code();
//     const std::uint64_t growth = alloc_counter::peak() - before;
//
// alloc_counter.cpp replaces every form of the global operator new and delete in the program it
// is linked into, so it is linked only into the programs that use it (it is not part of the
// shared test support library), and it needs nothing but the C++ runtime. Each block counts as
// malloc_usable_size reports it, the allocator's rounding included. The counts are atomic, so
// allocations on every thread count; memory taken from malloc directly does not.

#include <cstdint>

namespace vantrell::test::alloc_counter {

// Bytes held now in blocks from operator new.
[[nodiscard]] std::uint64_t current();

// The highest current() since the last reset_peak(), or since the program started.
[[nodiscard]] std::uint64_t peak();

// Lowers the peak to current().
void reset_peak();

}  // namespace vantrell::test::alloc_counter
