/*
 * Returns sysconf's online processor count, or 0 when it reports none.
 */
#include "platform/cpu.hpp"

#include <unistd.h>

namespace vantrell {

std::uint64_t processor_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace vantrell
