#pragma once

#include "base/error.hpp"

namespace vantrell {

// The program that holds the desktop window. It sits beside `vantrell`, so that the command
// line never loads the window's libraries.
inline constexpr const char* kDesktopProgram = "vantrell-desktop";

// Opens the desktop window by handing this process over to the desktop program beside the
// running one. The process stays the same one (its id, streams and environment), so signals and
// the exit code are as if the window ran here. Returns only when the hand-over fails.
[[nodiscard]] Status hand_over_to_desktop();

}  // namespace vantrell
