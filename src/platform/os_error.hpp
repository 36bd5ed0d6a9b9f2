#pragma once

#include <cstring>
#include <string>

#include "base/error.hpp"

namespace vantrell {

// A failure carrying the operating system's own text for the error code.
[[nodiscard]] inline std::unexpected<Error> os_error(int code) { return fail(std::string(std::strerror(code))); }

}  // namespace vantrell
