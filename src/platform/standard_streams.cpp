#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

Status open_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open by now, so the new one is normally `fd` itself.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        const bool placed = opened == fd || (opened >= 0 && ::dup2(opened, fd) == fd);
        const int err = errno;
        if (opened >= 0 && opened != fd) ::close(opened);
        if (!placed) {
            return with_context(Status(os_error(err)), format("Cannot open /dev/null as standard descriptor {}", fd));
        }
    }
    return {};
}

}  // namespace vantrell
