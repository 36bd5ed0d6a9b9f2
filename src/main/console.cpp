#include "main/console.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/os_error.hpp"

namespace vantrell {

Status write_stdout(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return os_error(errno);
    }
    return {};
}

}  // namespace vantrell
