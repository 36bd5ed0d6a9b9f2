/*
 * Wraps the POSIX and Linux calls the save step uses, turning each errno into a Status or Result
 * through os_error. BackgroundWriteback runs one worker thread that turns the byte counts from
 * advance() into sync_file_range write-back requests, then on flush() runs a single fsync, stores
 * its result and exits, and wait_flushed() blocks until that result is there. copy_file_contents
 * lets copy_file_range move the bytes and falls back to a buffered read and write loop from
 * wherever the kernel copy stopped. ReadOnlyFile owns a close-on-exec descriptor, and read_at
 * keeps calling pread until the buffer fills or the file ends.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/buffered_writer.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

Result<bool> path_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    // lstat does not follow a final link, so a dangling link counts as present; errors other than
    // these two, such as a permission error on a parent directory, are reported instead of being
    // read as absent.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_error(errno);
}

Status flush_to_disk(int fd) {
    if (::fsync(fd) != 0) return os_error(errno);
    return {};
}

BackgroundWriteback::BackgroundWriteback(int fd) : fd_(fd) {
    try {
        // If creating the thread throws, thread_ stays unjoinable, and wait_flushed checks exactly
        // that to flush on the caller's thread instead.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: the final flush writes everything itself.
    }
}

BackgroundWriteback::~BackgroundWriteback() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that run's wait predicate sees it. run returns at its next wake
        // without issuing pending requests, and join waits only for the call in flight.
        closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundWriteback::advance(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Only ever raised, so a smaller count that arrives late cannot move it back below
        // `started` in run.
        if (bytes > ready_) ready_ = bytes;
    }
    wake_.notify_one();
}

void BackgroundWriteback::flush() {
    {
        std::lock_guard lock(mutex_);
        flush_asked_ = true;
    }
    wake_.notify_one();
}

Status BackgroundWriteback::wait_flushed() {
    if (!thread_.joinable()) return flush_to_disk(fd_);
    flush();
    std::unique_lock lock(mutex_);
    // flushed_ stays true after run exits, so a second call returns the stored result at once.
    flushed_wake_.wait(lock, [&] { return flushed_; });
    return flush_result_;
}

void BackgroundWriteback::run() {
    std::uint64_t started = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // `started` is the end of the last stretch requested. For example, advance(10 MiB) and
        // then advance(25 MiB) give requests for 0 to 10 MiB and 10 to 25 MiB.
        wake_.wait(lock, [&] { return closed_ || flush_asked_ || ready_ > started; });
        // Checked before flush_asked_, so destroying the object before a flush leaves the file
        // unflushed.
        if (closed_) return;
        if (flush_asked_) {
            // Unlocked during the fsync so that callers of advance and flush do not block behind
            // the disk.
            lock.unlock();
            Status result = flush_to_disk(fd_);
            lock.lock();
            flush_result_ = std::move(result);
            flushed_ = true;
            flushed_wake_.notify_all();
            return;
        }
        // A snapshot of ready_: advance can keep raising it while the request below blocks. The
        // request's errors are ignored.
        const std::uint64_t upto = ready_;
        lock.unlock();
        (void)::sync_file_range(fd_, static_cast<off_t>(started), static_cast<off_t>(upto - started),
                                SYNC_FILE_RANGE_WRITE);
        started = upto;
        lock.lock();
    }
}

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
    // link fails with EEXIST on an existing name, so the fallback still never replaces a file. If
    // the unlink fails, both names remain and the call still succeeds.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    (void)::unlink(from.c_str());
    return {};
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return ReadOnlyFile(fd);
}

Result<ReadOnlyFile> ReadOnlyFile::duplicate(int fd) {
    // The copy shares the open file description, and so the file position, with `fd`.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return os_error(errno);
    return ReadOnlyFile(copy);
}

// Leaving -1 in `other` keeps its destructor from closing the descriptor that moved here.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Pieces small enough that whoever follows the copy is never far behind it.
constexpr std::size_t kCopyPiece = std::size_t{8} << 20;

// `copied` counts the bytes the kernel already moved, so the counts handed to on_piece stay totals
// for the whole copy.
Status copy_through_buffer(int from, int to, std::uint64_t copied,
                           const std::function<Status(std::uint64_t)>& on_piece) {
    std::uint8_t buffer[65536];
    BufferedWriter out(to);
    std::uint64_t told = copied;
    for (;;) {
        VT_TRY(std::size_t got, read_some(from, buffer));
        if (got == 0) {
            VT_CHECK(out.flush());
            // Reports at the end only when bytes were copied since the last report.
            return copied > told && on_piece ? on_piece(copied) : Status{};
        }
        VT_CHECK(out.write({buffer, got}));
        copied += got;
        // The writer is flushed before each report so that the count only covers bytes already
        // handed to `to`. With 64 KiB reads, that is one report every 128 reads.
        if (on_piece && copied - told >= kCopyPiece) {
            VT_CHECK(out.flush());
            VT_CHECK(on_piece(copied));
            told = copied;
        }
    }
}

}  // namespace

Status copy_file_contents(int from, int to) { return copy_file_contents(from, to, {}); }

Status copy_file_contents(int from, int to, const std::function<Status(std::uint64_t copied)>& on_piece) {
    // The kernel copies between the two files itself, without passing every byte through this
    // process; both positions move as with read and write.
    const std::size_t step = on_piece ? kCopyPiece : std::size_t{1} << 30;
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, step, 0);
        if (n == 0) return {};
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            if (on_piece) VT_CHECK(on_piece(copied));
            continue;
        }
        if (errno == EINTR) continue;
        // File systems (or pairs of them) that cannot do it: the plain way from where it stopped.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            return copy_through_buffer(from, to, copied, on_piece);
        }
        return os_error(errno);
    }
}

Result<std::uint64_t> file_size(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_error(errno);
    // A negative st_size is reported as 0.
    return static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
}

Status seek_to_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return os_error(errno);
    return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
    const ssize_t n = read_retrying(fd, buffer.data(), buffer.size());
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // pread leaves the descriptor's position alone. Short reads loop, and 0 ends the loop at
        // the end of the file.
        const ssize_t n = pread_retrying(fd, buffer.data() + filled, buffer.size() - filled, offset + filled);
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

}  // namespace vantrell
