#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/report.hpp"
#include "main/cli.hpp"

namespace vantrell {

// Runs one conversion for the `convert` subcommand: convert, save, write the requested logs,
// print the summary line and the issues. A blocked conversion ends as an error after that.
[[nodiscard]] Status run_convert(const Convert& convert);

// A text made safe for the terminal: the C0 controls, DEL and the C1 controls are written as
// \u{XX} (two lower-case hex digits), invalid UTF-8 as U+FFFD; everything else as it is.
[[nodiscard]] std::string terminal_safe(std::string_view text);

// The debug form of an optional text: None, or Some("...") with the quote and the backslash
// escaped, tab, CR and LF as \t, \r, \n, and the other controls as in terminal_safe.
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& text);

// "{resource}: {message} | other: {debug} | target: {debug}", without a line break.
[[nodiscard]] std::string issue_line(const Issue& issue);

}  // namespace vantrell
