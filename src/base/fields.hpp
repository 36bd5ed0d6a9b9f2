#pragma once

// Bounds-checked little-endian reads and writes on byte buffers. Every format failure in the
// program ends in one of the fixed messages below.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantrell {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

inline constexpr std::string_view kTruncatedBinaryData = "Truncated binary data";
inline constexpr std::string_view kBinaryRangeOverflow = "Binary range overflow";
inline constexpr std::string_view kStringOutsideData = "String outside data";
inline constexpr std::string_view kUnterminatedString = "Unterminated string";
inline constexpr std::string_view kInvalidUtf8String = "Invalid UTF-8 string";
inline constexpr std::string_view kUnexpectedStringPadding = "Unexpected string padding";
inline constexpr std::string_view k32BitOffsetOverflow = "32-bit offset overflow";
inline constexpr std::string_view k32BitFieldOutsideData = "32-bit field outside data";
inline constexpr std::string_view k64BitFieldOutsideData = "64-bit field outside data";
inline constexpr std::string_view kTableOverflow = "Table overflow";
inline constexpr std::string_view kTableOutsidePayload = "Table outside payload";
inline constexpr std::string_view k32BitSizeOverflow = "32-bit size overflow";
inline constexpr std::string_view kInvalidIdentifier =
    "Resource identifier is empty, too long, or contains a control character";

inline constexpr std::uint64_t kMaxIdentifierLength = 32766;

// Checked arithmetic on positions and sizes: none when the result would wrap.
[[nodiscard]] inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
[[nodiscard]] inline std::optional<std::uint64_t> checked_sub(std::uint64_t a, std::uint64_t b) {
    if (b > a) return std::nullopt;
    return a - b;
}
[[nodiscard]] inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// 1 to 32766 bytes, none of them a one-byte control (see is_one_byte_control).
[[nodiscard]] Status validate_identifier(std::string_view text);

// Defined at the end of this header, so a format walk pays no call per field read.
[[nodiscard]] inline Result<std::uint8_t> read_u8(Bytes buf, std::uint64_t pos);
[[nodiscard]] inline Result<std::uint16_t> read_u16(Bytes buf, std::uint64_t pos);
[[nodiscard]] inline Result<std::uint32_t> read_u32(Bytes buf, std::uint64_t pos);
[[nodiscard]] inline Result<std::uint64_t> read_u64(Bytes buf, std::uint64_t pos);

// The sub-range [pos, pos + size), borrowed.
[[nodiscard]] inline Result<Bytes> slice_at(Bytes buf, std::uint64_t pos, std::uint64_t size);

struct CStr {
    std::string_view text;  // borrowed from the buffer, valid UTF-8, without the NUL
    std::uint64_t next;     // position just past the NUL
};

// The NUL-terminated UTF-8 string at pos.
[[nodiscard]] Result<CStr> read_cstr(Bytes buf, std::uint64_t pos);
// The whole buffer as one string and exactly one NUL, its last byte.
[[nodiscard]] Result<std::string_view> read_exact_cstr(Bytes buf);

// A read position in a buffer that moves past each field it reads. Every read checks its bytes
// first, with the messages of the readers above; a read that fails leaves the position where it
// was. Formats read through it top to bottom, in the order of their checks.
class ByteReader {
public:
    explicit ByteReader(Bytes buf, std::uint64_t pos = 0) : buf_(buf), pos_(pos) {}

    [[nodiscard]] Result<std::uint8_t> u8() { return advance(read_u8(buf_, pos_), 1); }
    [[nodiscard]] Result<std::uint16_t> u16() { return advance(read_u16(buf_, pos_), 2); }
    [[nodiscard]] Result<std::uint32_t> u32() { return advance(read_u32(buf_, pos_), 4); }
    [[nodiscard]] Result<std::uint64_t> u64() { return advance(read_u64(buf_, pos_), 8); }
    // The next `size` bytes, borrowed.
    [[nodiscard]] Result<Bytes> bytes(std::uint64_t size) { return advance(slice_at(buf_, pos_, size), size); }
    // The NUL-terminated UTF-8 string here; the position moves past its NUL.
    [[nodiscard]] Result<std::string_view> cstr() {
        VT_TRY(const CStr s, read_cstr(buf_, pos_));
        pos_ = s.next;
        return s.text;
    }
    [[nodiscard]] Status skip(std::uint64_t size) {
        VT_CHECK(slice_at(buf_, pos_, size));
        pos_ += size;
        return {};
    }

    [[nodiscard]] std::uint64_t position() const { return pos_; }
    [[nodiscard]] Bytes buffer() const { return buf_; }

private:
    template <class T>
    Result<T> advance(Result<T> read, std::uint64_t size) {
        if (read) pos_ += size;
        return read;
    }

    Bytes buf_;
    std::uint64_t pos_;
};

[[nodiscard]] Status write_u32_at(MutableBytes buf, std::uint64_t pos, std::uint64_t value);
[[nodiscard]] Status write_u64_at(MutableBytes buf, std::uint64_t pos, std::uint64_t value);
// Patches the 2 bytes at pos; the caller has checked the value fits.
[[nodiscard]] Status write_u16_at(MutableBytes buf, std::uint64_t pos, std::uint16_t value);

// start + count * stride, which must not pass the buffer's end.
[[nodiscard]] Result<std::uint64_t> table_end(Bytes buf, std::uint64_t start, std::uint64_t count,
                                              std::uint64_t stride);
// The same bounds against a length alone, for data that is not all in memory: pos + size, and
// start + count * stride, must not pass `length`.
[[nodiscard]] Status check_range_within(std::uint64_t length, std::uint64_t pos, std::uint64_t size);
[[nodiscard]] Result<std::uint64_t> table_end_within(std::uint64_t length, std::uint64_t start, std::uint64_t count,
                                                     std::uint64_t stride);

[[nodiscard]] Status push_u32(ByteVec& out, std::uint64_t value);
void push_u16(ByteVec& out, std::uint16_t value);
void push_u64(ByteVec& out, std::uint64_t value);
void push_bytes(ByteVec& out, Bytes bytes);

// A value that may be missing (a wrapped sum, a failed lookup) as a result with the caller's message.
template <class T>
[[nodiscard]] Result<T> require_some(std::optional<T> value, std::string_view message) {
    if (!value) return fail(std::string(message));
    return *value;
}

// Unchecked little-endian loads for callers that have already bounded the range.
inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The checked readers. Only the failure, which needs its message, leaves the inline path; it
// is the one check_range_within gives.
namespace fields_detail {

[[nodiscard]] inline bool fits(Bytes buf, std::uint64_t pos, std::uint64_t size) {
    return pos <= buf.size() && size <= buf.size() - pos;
}
[[nodiscard, gnu::cold]] std::unexpected<Error> range_failure(std::uint64_t length, std::uint64_t pos,
                                                              std::uint64_t size);

}  // namespace fields_detail

inline Result<std::uint8_t> read_u8(Bytes buf, std::uint64_t pos) {
    if (fields_detail::fits(buf, pos, 1)) return buf[pos];
    return fields_detail::range_failure(buf.size(), pos, 1);
}

inline Result<std::uint16_t> read_u16(Bytes buf, std::uint64_t pos) {
    if (fields_detail::fits(buf, pos, 2)) return load_u16(buf.data() + pos);
    return fields_detail::range_failure(buf.size(), pos, 2);
}

inline Result<std::uint32_t> read_u32(Bytes buf, std::uint64_t pos) {
    if (fields_detail::fits(buf, pos, 4)) return load_u32(buf.data() + pos);
    return fields_detail::range_failure(buf.size(), pos, 4);
}

inline Result<std::uint64_t> read_u64(Bytes buf, std::uint64_t pos) {
    if (fields_detail::fits(buf, pos, 8)) return load_u64(buf.data() + pos);
    return fields_detail::range_failure(buf.size(), pos, 8);
}

inline Result<Bytes> slice_at(Bytes buf, std::uint64_t pos, std::uint64_t size) {
    if (fields_detail::fits(buf, pos, size)) return buf.subspan(pos, size);
    return fields_detail::range_failure(buf.size(), pos, size);
}

}  // namespace vantrell
