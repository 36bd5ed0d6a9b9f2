#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "platform/os_error.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_name() {
    // Seeded from the system per call: names only need to differ, and a taken one is retried.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kNameChars[pick(engine)];
    return name;
}

// The process's umask. Reading it through umask() means setting it, which would race with files
// other threads create meanwhile, so it is read from /proc where the kernel shows it.
mode_t current_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    // No /proc: set and restore it. A file created by another thread in between gets 0077,
    // which errs on the private side.
    const mode_t mask = ::umask(0077);
    (void)::umask(mask);
    return mask;
}

}  // namespace

Result<TempFile> TempFile::create_in(const std::filesystem::path& directory) {
    // 62^6 names; running into this many taken ones means something else is wrong.
    constexpr int kAttempts = 1 << 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::filesystem::path candidate = directory / random_name();
        // Registered before it exists: an interrupt between the creation and a later registration
        // would leave the new file behind. The name is random and created exclusively, so the
        // only file an interrupt here could remove under it is one made in that instant by
        // someone who drew the same six characters.
        const CleanupSlot slot = register_cleanup_path(candidate);
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile(std::move(candidate), fd, slot);
        const int open_error = errno;
        unregister_cleanup_path(slot);
        if (open_error != EEXIST) return os_error(open_error);
    }
    return fail("too many temporary files exist");
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      kept_(other.kept_),
      slot_(std::exchange(other.slot_, kNoCleanupSlot)) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::exchange(other.fd_, -1);
        kept_ = other.kept_;
        slot_ = std::exchange(other.slot_, kNoCleanupSlot);
    }
    return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() noexcept {
    // Remove first, then close: the name never points at a closed, half-forgotten file.
    if (!kept_ && !path_.empty()) (void)::unlink(path_.c_str());
    unregister_cleanup_path(std::exchange(slot_, kNoCleanupSlot));
    path_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TempFile::keep() {
    kept_ = true;
    // Kept files are not this holder's to remove, on an interrupt either.
    unregister_cleanup_path(std::exchange(slot_, kNoCleanupSlot));
}

Status TempFile::make_shareable() const {
    if (::fchmod(fd_, 0666 & ~current_umask()) != 0) return os_error(errno);
    return {};
}

Result<FileBuffer> TempFile::read_all() const {
    FileBuffer bytes;
    VT_CHECK(read_all(bytes, {}));
    return bytes;
}

Status TempFile::read_all(FileBuffer& into,
                          const std::function<void(std::span<const std::uint8_t>)>& on_piece) const {
    // Pieces small enough that whoever follows the read is never far behind it.
    constexpr std::size_t kPiece = 16 * 1024 * 1024;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return os_error(errno);
    try {
        into = FileBuffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0));
    } catch (const std::bad_alloc&) {
        return os_error(ENOMEM);
    }
    std::size_t filled = 0;
    while (filled < into.size()) {
        const std::size_t want = std::min(kPiece, into.size() - filled);
        const ssize_t got = pread_retrying(fd_, into.data() + filled, want, filled);
        if (got < 0) return os_error(errno);
        if (got == 0) break;  // shrank under us: what is there is what gets checked
        if (on_piece) on_piece({into.data() + filled, static_cast<std::size_t>(got)});
        filled += static_cast<std::size_t>(got);
    }
    into.set_size(filled);
    return {};
}

std::filesystem::path system_temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

}  // namespace vantrell
