#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace vantrell {

// Reads the whole file into memory. A failure carries the operating system's error text alone,
// so callers decide what context, if any, to put in front of it.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace vantrell
