#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "erp/archive.hpp"

namespace vantrell {

// Prints the summary of an archive to standard output. A read or parse failure is returned
// unchanged, and nothing is printed then.
[[nodiscard]] Status run_inspect(const std::filesystem::path& input);

// The summary's lines, each ending in a line break: "ERP v{} | {} resources | {} bytes", one
// "{} v{}: {}" line per (type name, type version) in ascending order, then the first five
// identifiers in directory order.
[[nodiscard]] std::string inspect_summary(const ErpArchive& archive, std::uint64_t file_size);

}  // namespace vantrell
