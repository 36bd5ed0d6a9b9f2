#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace vantrell {

// A failure carrying the operating system's own text for the error code.
[[nodiscard]] inline std::unexpected<Error> os_error(int code) { return fail(std::string(std::strerror(code))); }

// read(2) and pread(2), asked again while a signal interrupts them: the count, or -1 with errno
// set to the failure.
[[nodiscard]] inline ssize_t read_retrying(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}
[[nodiscard]] inline ssize_t pread_retrying(int fd, void* data, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace vantrell
