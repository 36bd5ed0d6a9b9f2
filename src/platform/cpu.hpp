#pragma once

#include <cstdint>

namespace vantrell {

// The number of logical processors the system reports; 0 when it cannot tell.
[[nodiscard]] std::uint64_t processor_count();

}  // namespace vantrell
