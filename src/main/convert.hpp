#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "main/cli.hpp"

namespace vantrell {

// Runs one conversion for the `convert` subcommand: convert, save, write the requested logs,
// print the summary line and the issues. A blocked conversion ends as an error after that.
[[nodiscard]] Status run_convert(const Convert& convert);

// The text with C0 controls, DEL and C1 controls written as \u{XX} and invalid UTF-8 as U+FFFD,
// so that archive contents quoted in a message cannot drive the terminal.
[[nodiscard]] std::string terminal_safe(std::string_view text);

}  // namespace vantrell
