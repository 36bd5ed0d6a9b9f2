#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrell {

// Writes the text to standard output and flushes it. Output that did not reach its reader (a full
// disk, a closed pipe) is not a success: the system's error comes back, under "Cannot write to
// standard output".
[[nodiscard]] Status write_stdout(std::string_view text);

// The text with C0 controls, DEL and C1 controls written as \u{XX} and invalid UTF-8 as U+FFFD,
// so that archive contents printed on the terminal (identifiers, type names, payload texts
// quoted in a message) cannot drive it.
[[nodiscard]] std::string terminal_safe(std::string_view text);

// The same for the inside of a double-quoted text: a quote and a backslash are preceded by a
// backslash, and a tab, carriage return and line feed become \t, \r and \n.
[[nodiscard]] std::string terminal_safe_quoted(std::string_view text);

}  // namespace vantrell
