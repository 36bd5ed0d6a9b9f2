/*
 * Gathers small writes in the buffer and sends them to the descriptor when the next piece does not
 * fit. Pieces of a full buffer or larger go straight to the descriptor after a flush.
 * `write_through` retries interrupted writes and adds each accepted byte to `handed_over_`.
 */
#include "platform/buffered_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_error.hpp"

namespace vantrell {

Status BufferedWriter::write_through(std::span<const std::uint8_t> bytes, std::string_view zero_write_message) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A write that reports success without taking anything would otherwise loop forever.
        if (put == 0) return fail(std::string(zero_write_message));
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        handed_over_ += static_cast<std::uint64_t>(put);
    }
    return {};
}

Status BufferedWriter::write(std::span<const std::uint8_t> bytes) {
    // A piece that exactly fills the free space is still buffered: with 8000 bytes used, a
    // 192-byte piece fits.
    if (bytes.size() <= kBufferSize - used_) {
        if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    VT_CHECK(flush());
    // Large pieces skip the buffer: copying them through it would only add work.
    if (bytes.size() >= kBufferSize) return write_through(bytes, "failed to write whole buffer");
    // The flush emptied the buffer, so a smaller piece starts it afresh at offset 0.
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

Status BufferedWriter::flush() {
    const std::size_t n = used_;
    // `used_` is cleared before writing, so bytes that fail to go out are not kept for a later
    // flush.
    used_ = 0;
    return write_through({buffer_.data(), n}, "failed to write the buffered data");
}

}  // namespace vantrell
