#pragma once

#include "base/error.hpp"

namespace vantrell {

// Opens the desktop window and returns when it closes.
[[nodiscard]] Status run_desktop_app();

}  // namespace vantrell
