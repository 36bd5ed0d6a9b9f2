#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/file_ops.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

FileBuffer::FileBuffer(std::size_t capacity) : size_(capacity), capacity_(capacity) {
    if (capacity == 0) return;
    // Mapped directly rather than taken from the heap: the mapping can be given huge pages
    // before anything touches it, and it goes back to the system as a whole when released.
    void* block = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Only hints: without them the buffer works the same, just slower to fill. Huge pages
    // first, then every page handed out in one go by the kernel: faulting them in one by one
    // while the read fills the buffer costs several times the read itself, and far more when
    // the kernel has to assemble huge pages at fault time.
    (void)::madvise(block, capacity, MADV_HUGEPAGE);
    (void)::madvise(block, capacity, MADV_POPULATE_WRITE);
    data_ = static_cast<std::uint8_t*>(block);
    mapped_ = capacity;
}

FileBuffer::FileBuffer(FileBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

FileBuffer::~FileBuffer() { release(); }

void FileBuffer::release() noexcept {
    if (data_ != nullptr) (void)::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = capacity_ = mapped_ = 0;
}

void FileBuffer::grow(std::size_t capacity) {
    if (capacity <= capacity_) return;
    FileBuffer bigger(capacity);
    if (size_ > 0) std::memcpy(bigger.data_, data_, size_);
    bigger.size_ = size_;
    *this = std::move(bigger);
}

Result<FileBuffer> read_whole_file(const std::filesystem::path& path) {
    VT_TRY(const ReadOnlyFile file, ReadOnlyFile::open(path));

    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return os_error(errno);

    // The size is only a hint: the file may change while it is read, and some files report 0.
    const std::size_t hint = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // One spare byte lets the first read past the hinted size see the end of file directly.
    FileBuffer bytes;
    try {
        bytes = FileBuffer(hint > 0 ? hint + 1 : 65536);
    } catch (const std::bad_alloc&) {
        return os_error(ENOMEM);
    }

    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.capacity()) {
            bytes.set_size(filled);
            try {
                bytes.grow(bytes.capacity() * 2);
            } catch (const std::bad_alloc&) {
                return os_error(ENOMEM);
            }
        }
        const ssize_t got = ::read(file.fd(), bytes.data() + filled, bytes.capacity() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.set_size(filled);
    return bytes;
}

}  // namespace vantrell
