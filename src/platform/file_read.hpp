#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace vantrell {

// A whole file's bytes. Unlike a vector it does not zero its memory before the read fills it,
// and it asks for huge pages: on a gigabyte archive, faulting in small zeroed pages one by one
// costs more than reading the file.
class FileBuffer {
public:
    FileBuffer() = default;
    // `capacity` bytes, not initialised; the size starts at the capacity.
    explicit FileBuffer(std::size_t capacity);
    FileBuffer(FileBuffer&& other) noexcept;
    FileBuffer& operator=(FileBuffer&& other) noexcept;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    ~FileBuffer();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const { return bytes(); }  // NOLINT: reads borrow
    [[nodiscard]] const std::uint8_t* begin() const { return data_; }
    [[nodiscard]] const std::uint8_t* end() const { return data_ + size_; }
    [[nodiscard]] std::uint8_t* data() { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // The number of bytes that hold the file, at most the capacity (a read may stop short).
    void set_size(std::size_t size) { size_ = size < capacity_ ? size : capacity_; }
    // Grows the capacity to at least `capacity`, keeping the first size() bytes.
    void grow(std::size_t capacity);

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0;
};

// Reads the whole file into memory. A failure carries the operating system's error text alone,
// so callers decide what context, if any, to put in front of it.
[[nodiscard]] Result<FileBuffer> read_whole_file(const std::filesystem::path& path);

}  // namespace vantrell
