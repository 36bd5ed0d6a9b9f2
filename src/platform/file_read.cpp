#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrell {

namespace {

std::unexpected<Error> os_error(int code) { return fail(std::string(std::strerror(code))); }

// Closes the descriptor on every road out of the read.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return os_error(errno);

    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return os_error(errno);

    // The size is only a hint: the file may change while it is read, and some files report 0.
    std::vector<std::uint8_t> bytes;
    const std::size_t hint = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // One spare byte lets the first read past the hinted size see the end of file directly.
    bytes.resize(hint > 0 ? hint + 1 : 65536);

    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // No shrink_to_fit: it would copy the whole file to save the one spare byte.
    bytes.resize(filled);
    return bytes;
}

}  // namespace vantrell
