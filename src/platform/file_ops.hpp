#pragma once

// File operations of the save step. Every failure carries the operating system's error text.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace vantrell {

// Whether anything (a file, a directory, a dangling link) is at the path.
[[nodiscard]] Result<bool> path_exists(const std::filesystem::path& path);

// Flushes the file's data to the disk.
[[nodiscard]] Status flush_to_disk(int fd);

// Best effort, no wait: asks the system to start writing the file's data to the disk now, so a
// later flush has less left to wait for.
void start_writeback(int fd);

// Best effort: makes a directory's entries (a new name in it) durable.
void flush_directory(const std::filesystem::path& directory);

// Gives `from` the name `to`, failing when `to` exists. Never replaces a file.
[[nodiscard]] Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// An open, read-only descriptor that closes itself.
class ReadOnlyFile {
public:
    [[nodiscard]] static Result<ReadOnlyFile> open(const std::filesystem::path& path);
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();
    [[nodiscard]] int fd() const { return fd_; }

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Copies everything from `from`'s current position to its end onto `to` at its current position.
[[nodiscard]] Status copy_file_contents(int from, int to);

// Moves the descriptor to offset 0.
[[nodiscard]] Status seek_to_start(int fd);

// Reads up to `buffer.size()` bytes; 0 means the end of the file.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);

}  // namespace vantrell
