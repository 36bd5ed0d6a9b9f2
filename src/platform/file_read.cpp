#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

FileBuffer::FileBuffer(std::size_t capacity) : size_(capacity), capacity_(capacity) {
    if (capacity == 0) return;
    // Mapped directly rather than taken from the heap: the mapping can be given huge pages
    // before anything touches it, and it goes back to the system as a whole when released.
    void* block = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: without huge pages the buffer works the same, just slower to fill.
    (void)::madvise(block, capacity, MADV_HUGEPAGE);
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

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Up to this a file is read in one piece; above it in up to kReadThreads.
constexpr std::size_t kParallelPiece = std::size_t{64} << 20;
constexpr std::size_t kReadThreads = 4;
constexpr std::size_t kPopulateStep = std::size_t{16} << 20;

// Asks the kernel to hand out every page of the range now, in one go, instead of one fault at
// a time while a read fills it. Only a hint, like the huge pages.
void populate(std::uint8_t* data, std::size_t size) { (void)::madvise(data, size, MADV_POPULATE_WRITE); }

struct Piece {
    std::size_t start = 0;
    std::size_t size = 0;
    std::size_t got = 0;
    int error = 0;
};

// Pages are asked for a step at a time: the request holds the process's memory map, and a
// thread that needs to change the map (to start, or to allocate) would wait for the whole piece.
void read_piece(int fd, std::uint8_t* data, Piece& piece) {
    while (piece.got < piece.size) {
        const std::size_t at = piece.start + piece.got;
        const std::size_t step = std::min(kPopulateStep, piece.size - piece.got);
        populate(data + at, step);
        const ssize_t n = pread_retrying(fd, data + at, step, at);
        if (n < 0) {
            piece.error = errno;
            return;
        }
        if (n == 0) return;
        piece.got += static_cast<std::size_t>(n);
    }
}

// Fills the first `size` bytes of the buffer from the file, in pieces read side by side when
// the file is large: a fresh page costs the kernel far more than the bytes copied into it (on
// a virtual machine, several times the read itself), and several threads pay for theirs at
// once. Returns how many bytes from the start were read without a gap; a piece that came back
// short (the file shrank meanwhile) ends the count there.
Result<std::size_t> fill_from_start(int fd, std::uint8_t* data, std::size_t size) {
    // A piece for every started 64 MiB, so a file just over a multiple of it gets one more reader.
    const std::size_t count = std::clamp<std::size_t>((size + kParallelPiece - 1) / kParallelPiece, 1, kReadThreads);
    const std::size_t each = (size / count + kHugePage - 1) / kHugePage * kHugePage;
    std::vector<Piece> pieces;
    for (std::size_t start = 0; start < size; start += each) pieces.push_back({start, std::min(each, size - start)});
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        try {
            threads.emplace_back([fd, data, &piece = pieces[k]] { read_piece(fd, data, piece); });
        } catch (const std::system_error&) {
            read_piece(fd, data, pieces[k]);  // no thread to spare: this one reads it
        }
    }
    if (!pieces.empty()) read_piece(fd, data, pieces[0]);
    for (std::thread& t : threads) t.join();

    std::size_t filled = 0;
    for (const Piece& piece : pieces) {
        if (piece.error != 0) return os_error(piece.error);
        filled += piece.got;
        if (piece.got < piece.size) break;
    }
    return filled;
}

}  // namespace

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

    VT_TRY(std::size_t filled, fill_from_start(file.fd(), bytes.data(), hint));
    // Then on to the end of the file, wherever that is now; the pieces left the position alone.
    if (filled > 0 && ::lseek(file.fd(), static_cast<off_t>(filled), SEEK_SET) < 0) return os_error(errno);
    for (;;) {
        if (filled == bytes.capacity()) {
            bytes.set_size(filled);
            try {
                bytes.grow(bytes.capacity() * 2);
            } catch (const std::bad_alloc&) {
                return os_error(ENOMEM);
            }
        }
        const ssize_t got = read_retrying(file.fd(), bytes.data() + filled, bytes.capacity() - filled);
        if (got < 0) return os_error(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.set_size(filled);
    return bytes;
}

}  // namespace vantrell
