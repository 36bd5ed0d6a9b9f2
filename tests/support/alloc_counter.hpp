#pragma once

// Counts every block allocated through operator new in the program that links alloc_counter.cpp,
// so a test or a fuzz target can see the most a call held at once. Linking it replaces the global
// operator new and delete of the whole program: add the .cpp to the sources of the programs that
// use it, never to a library others link.

#include <cstdint>

namespace vantrell::test::alloc_counter {

// The bytes held now, as the allocator sized the blocks.
[[nodiscard]] std::uint64_t current();
// The most held at once since the last reset_peak().
[[nodiscard]] std::uint64_t peak();
// Starts a new peak at what is held now.
void reset_peak();

// The most `call` allocated at once beyond what was held before it.
template <class Call>
std::uint64_t peak_during(Call&& call) {
    const std::uint64_t before = current();
    reset_peak();
    call();
    const std::uint64_t most = peak();
    return most > before ? most - before : 0;
}

}  // namespace vantrell::test::alloc_counter
