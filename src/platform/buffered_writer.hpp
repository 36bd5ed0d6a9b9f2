#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace vantrell {

// Writes front to back through one 8 KiB buffer onto a descriptor it does not own.
class BufferedWriter {
public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit BufferedWriter(int fd) : fd_(fd) {}
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);
    // Hands everything buffered to the system (not to the disk: that is a separate flush).
    [[nodiscard]] Status flush();
    // How many bytes went to the system so far: a read of the file sees them.
    [[nodiscard]] std::uint64_t handed_over() const { return handed_over_; }

private:
    [[nodiscard]] Status write_through(std::span<const std::uint8_t> bytes, std::string_view zero_write_message);

    int fd_;
    std::size_t used_ = 0;
    std::uint64_t handed_over_ = 0;
    std::array<std::uint8_t, kBufferSize> buffer_{};
};

}  // namespace vantrell
