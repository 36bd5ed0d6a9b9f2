#pragma once

// The conversion log: the report as JSON (every field) or as text lines (what the front ends show).

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/report.hpp"

namespace vantrell {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// The first of the text lines, which the console prints without building the others.
[[nodiscard]] std::string summary_line(const Report& report);

// The text lines of a report, summary line first, without line terminators.
[[nodiscard]] std::vector<std::string> report_lines(const Report& report);

// The JSON document of a report; fails when a path is not valid UTF-8.
[[nodiscard]] Result<std::string> report_json(const Report& report);

// Shortest round-trip digits, plain between 1e-5 and 1e16 (with at least one decimal), else
// in exponent form (1.5e-7, 2e+16); zero is 0.0.
[[nodiscard]] std::string format_elapsed_seconds(double seconds);

// The two forms a log is written in.
enum class LogFormat { json, text };

// Writes the report in the given form to a new file at the destination.
[[nodiscard]] Status write_log(const Report& report, const std::filesystem::path& destination, LogFormat format);

}  // namespace vantrell
