#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/buffered_writer.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

Result<bool> path_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_error(errno);
}

Status flush_to_disk(int fd) {
    if (::fsync(fd) != 0) return os_error(errno);
    return {};
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void flush_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // Some file systems do not know the flag; a hard link fails on an existing name as well.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return os_error(err);
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    (void)::unlink(from.c_str());
    return {};
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return ReadOnlyFile(fd);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

Status copy_through_buffer(int from, int to) {
    std::uint8_t buffer[65536];
    BufferedWriter out(to);
    for (;;) {
        VT_TRY(std::size_t got, read_some(from, buffer));
        if (got == 0) return out.flush();
        VT_CHECK(out.write({buffer, got}));
    }
}

}  // namespace

Status copy_file_contents(int from, int to) {
    // The kernel copies between the two files itself, without passing every byte through this
    // process; both positions move as with read and write.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kStep, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // File systems (or pairs of them) that cannot do it: the plain way from where it stopped.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            return copy_through_buffer(from, to);
        }
        return os_error(errno);
    }
}

Status seek_to_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return os_error(errno);
    return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_error(errno);
    }
}

}  // namespace vantrell
