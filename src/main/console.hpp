#pragma once

#include <string_view>

#include "base/error.hpp"

namespace vantrell {

// Writes the text to standard output and flushes it. Output that did not reach its reader (a full
// disk, a closed pipe) is not a success: the system's error comes back.
[[nodiscard]] Status write_stdout(std::string_view text);

}  // namespace vantrell
