#pragma once

// What the fuzz targets share: a check that stops the run with its reason, so libFuzzer keeps
// the input, and the bounds that keep one input's cost small.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantrell::fuzz {

// Larger payloads say nothing more about parsing; memory and time at size are measured by the
// benchmarks, not here.
inline constexpr std::uint64_t kMaxFuzzDecoded = std::uint64_t{1} << 20;

inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The same, with what the run found instead (an engine's error, say), so a saved input's log
// tells which fault it is without a second run.
inline void require(bool holds, const char* what, std::string_view found) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s; found: %.*s\n", what, static_cast<int>(found.size()), found.data());
    std::abort();
}

}  // namespace vantrell::fuzz
