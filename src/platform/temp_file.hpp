#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "platform/cleanup.hpp"
#include "platform/file_read.hpp"

namespace vantrell {

// A file created under a fresh random name: ".tmp" and 6 letters or digits. It is created
// exclusively (an existing file is never opened) with mode 0600, and removed when the holder
// lets go unless it was kept. A failed removal is ignored: there is nobody left to tell. While it
// exists its path is registered for removal on an interrupt, when no destructor runs.
class TempFile {
public:
    // Creates the file in `directory`, trying new names while a name is taken.
    [[nodiscard]] static Result<TempFile> create_in(const std::filesystem::path& directory);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The open descriptor, read and write.
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool kept() const { return kept_; }
    // After this the file outlives its holder (it was renamed into place, say).
    void keep();
    // Gives the file the mode a newly created file gets (0666 less the umask), for a file that
    // was written privately and is about to be saved under its final name.
    [[nodiscard]] Status make_shareable() const;

    // The whole content, read through the open descriptor from offset 0.
    [[nodiscard]] Result<FileBuffer> read_all() const;
    // The same into a buffer the caller holds, handing each piece to `on_piece` once it is read,
    // so the bytes can be put to work while the rest still comes in.
    [[nodiscard]] Status read_all(FileBuffer& into,
                                  const std::function<void(std::span<const std::uint8_t>)>& on_piece) const;

private:
    TempFile(std::filesystem::path path, int fd, CleanupSlot slot) : path_(std::move(path)), fd_(fd), slot_(slot) {}
    void release() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
    CleanupSlot slot_ = kNoCleanupSlot;
};

// TMPDIR when it is set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path system_temp_directory();

}  // namespace vantrell
