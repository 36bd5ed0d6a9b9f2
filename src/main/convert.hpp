#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "main/cli.hpp"

namespace vantrell {

// Runs one conversion for the `convert` subcommand: convert, save, write the requested logs,
// print the summary line and the issues. A blocked conversion ends as an error after that.
[[nodiscard]] Status run_convert(const Convert& convert);

}  // namespace vantrell
