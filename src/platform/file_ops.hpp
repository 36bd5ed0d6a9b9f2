#pragma once

// File operations of the save step. Every failure carries the operating system's error text.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "base/error.hpp"

namespace vantrell {

// Whether anything (a file, a directory, a dangling link) is at the path.
[[nodiscard]] Result<bool> path_exists(const std::filesystem::path& path);

// Flushes the file's data to the disk.
[[nodiscard]] Status flush_to_disk(int fd);

// Beside the caller's work: starts writing each stretch of the file to the disk once the caller
// says it is there, so the flush at the end has less left to wait for, and then runs that flush
// too, so the caller can finish its own work (a read-back) while the disk catches up. The
// requests go out from a thread of its own, as each may wait while the disk's queue is full.
//
// States, in order: advancing (each advance() is a best-effort write-back request), flushing
// (after flush(): pending requests are dropped, as the flush covers them), flushed (the result
// is kept for wait_flushed()). Without a thread, advance() and flush() do nothing and
// wait_flushed() flushes on the caller's thread. The descriptor must stay open until the object
// is gone; dropping it at any state waits for the request or flush in flight.
class BackgroundWriteback {
public:
    explicit BackgroundWriteback(int fd);
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;
    ~BackgroundWriteback();

    // The file's first `bytes` bytes are written and may go to the disk.
    void advance(std::uint64_t bytes);
    // The file is complete: flush it to the disk as flush_to_disk does.
    void flush();
    // The flush's result, once it is done; asks for it first if flush() was not called.
    [[nodiscard]] Status wait_flushed();

private:
    void run();

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_wake_;
    std::uint64_t ready_ = 0;
    bool flush_asked_ = false;
    bool flushed_ = false;
    Status flush_result_;
    bool closed_ = false;
    std::thread thread_;
};

// Best effort: makes a directory's entries (a new name in it) durable.
void flush_directory(const std::filesystem::path& directory);

// Gives `from` the name `to`, failing when `to` exists. Never replaces a file.
[[nodiscard]] Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// An open, read-only descriptor that closes itself.
class ReadOnlyFile {
public:
    [[nodiscard]] static Result<ReadOnlyFile> open(const std::filesystem::path& path);
    // A descriptor of its own on the file open at `fd`, so it can be read after `fd` is closed.
    [[nodiscard]] static Result<ReadOnlyFile> duplicate(int fd);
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
// The same in pieces, telling `on_piece` the number of bytes copied so far after each one; its
// failure stops the copy.
[[nodiscard]] Status copy_file_contents(int from, int to, const std::function<Status(std::uint64_t copied)>& on_piece);

// The size of the open file.
[[nodiscard]] Result<std::uint64_t> file_size(int fd);

// Moves the descriptor to offset 0.
[[nodiscard]] Status seek_to_start(int fd);

// Reads up to `buffer.size()` bytes; 0 means the end of the file.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);

// Reads up to `buffer.size()` bytes at `offset`, leaving the descriptor's position alone; fewer
// only at the end of the file.
[[nodiscard]] Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

}  // namespace vantrell
