/*
 * Implements the parts of the checked field layer that are not inline: range and table bounds,
 * NUL-terminated UTF-8 string reads, in-place patches of fixed-width fields, and appends to a
 * growing byte vector. Each bound is checked for overflow before it is compared with the length.
 * Every failure returns one of the fixed messages from the header. The inline readers reach
 * check_range_within only through range_failure, so they report the same messages.
 */
#include "base/fields.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace vantrell {

// Overflow first, then the bound: a position near the top of the range reports the overflow
// even in an empty buffer.
Status check_range_within(std::uint64_t length, std::uint64_t pos, std::uint64_t size) {
    auto end = checked_add(pos, size);
    if (!end) return fail(std::string(kBinaryRangeOverflow));
    if (*end > length) return fail(std::string(kTruncatedBinaryData));
    return {};
}

// Only reached after fits() has rejected the range, which means pos + size wraps or passes length,
// so the check here always fails and taking its error is valid.
std::unexpected<Error> fields_detail::range_failure(std::uint64_t length, std::uint64_t pos, std::uint64_t size) {
    Status checked = check_range_within(length, pos, size);
    return std::unexpected(std::move(checked).error());
}

namespace {

Status check_range(Bytes buf, std::uint64_t pos, std::uint64_t size) { return check_range_within(buf.size(), pos, size); }

}  // namespace

Status validate_identifier(std::string_view text) {
    // Both an empty text and one of 32767 bytes fail here, before any byte is scanned.
    if (text.empty() || text.size() > kMaxIdentifierLength) return fail(std::string(kInvalidIdentifier));
    for (unsigned char c : text) {
        if (is_one_byte_control(c)) return fail(std::string(kInvalidIdentifier));
    }
    return {};
}

Result<CStr> read_cstr(Bytes buf, std::uint64_t pos) {
    // A pos equal to the size is allowed and leaves zero bytes, which then fails as unterminated;
    // memchr is skipped when nothing remains.
    if (pos > buf.size()) return fail(std::string(kStringOutsideData));
    const std::uint8_t* begin = buf.data() + pos;
    const std::size_t rest = buf.size() - pos;
    const void* nul = rest ? std::memchr(begin, 0, rest) : nullptr;
    if (!nul) return fail(std::string(kUnterminatedString));
    const std::size_t len = static_cast<const std::uint8_t*>(nul) - begin;
    Bytes text(begin, len);
    if (auto fault = utf8_fault(text)) {
        // The UTF-8 fault text, which carries the index, becomes the root cause under the fixed
        // string message.
        return fail(Error::caused_by(std::string(kInvalidUtf8String), Error(std::move(*fault))));
    }
    // For example, "ab" plus its NUL at pos 5 gives a length of 2 and a next of 8.
    return CStr{as_text(text), pos + len + 1};
}

Result<std::string_view> read_exact_cstr(Bytes buf) {
    VT_TRY(CStr s, read_cstr(buf, 0));
    // A buffer holding "ab" and two NULs gives a next of 3 against a size of 4, which fails as
    // padding.
    if (s.next != buf.size()) return fail(std::string(kUnexpectedStringPadding));
    return s.text;
}

Status write_u32_at(MutableBytes buf, std::uint64_t pos, std::uint64_t value) {
    // The value is checked before the position, so a value that is too large reports the offset
    // overflow even when the position is also out of range.
    if (value > 0xFFFFFFFFULL) return fail(std::string(k32BitOffsetOverflow));
    auto end = checked_add(pos, 4);
    if (!end || *end > buf.size()) return fail(std::string(k32BitFieldOutsideData));
    store_u32(buf.data() + pos, static_cast<std::uint32_t>(value));
    return {};
}

Status write_u64_at(MutableBytes buf, std::uint64_t pos, std::uint64_t value) {
    auto end = checked_add(pos, 8);
    if (!end || *end > buf.size()) return fail(std::string(k64BitFieldOutsideData));
    store_u64(buf.data() + pos, value);
    return {};
}

Status write_u16_at(MutableBytes buf, std::uint64_t pos, std::uint16_t value) {
    // Unlike the two writers above, this one fails with the shared range messages: truncated data
    // or range overflow.
    VT_CHECK(check_range(Bytes(buf.data(), buf.size()), pos, 2));
    store_u16(buf.data() + pos, value);
    return {};
}

Result<std::uint64_t> table_end_within(std::uint64_t length, std::uint64_t start, std::uint64_t count,
                                       std::uint64_t stride) {
    // For example, start 8, count 3 and stride 16 give 8 + 48 = 56, which must not exceed length.
    auto product = checked_mul(count, stride);
    if (!product) return fail(std::string(kTableOverflow));
    auto end = checked_add(start, *product);
    if (!end) return fail(std::string(kTableOverflow));
    if (*end > length) return fail(std::string(kTableOutsidePayload));
    return *end;
}

Result<std::uint64_t> table_end(Bytes buf, std::uint64_t start, std::uint64_t count, std::uint64_t stride) {
    return table_end_within(buf.size(), start, count, stride);
}

Status push_u32(ByteVec& out, std::uint64_t value) {
    // A value above 32 bits fails before anything is appended, so out is left unchanged.
    if (value > 0xFFFFFFFFULL) return fail(std::string(k32BitSizeOverflow));
    std::uint8_t b[4];
    store_u32(b, static_cast<std::uint32_t>(value));
    out.insert(out.end(), b, b + 4);
    return {};
}

void push_u16(ByteVec& out, std::uint16_t value) {
    std::uint8_t b[2];
    store_u16(b, value);
    out.insert(out.end(), b, b + 2);
}

void push_u64(ByteVec& out, std::uint64_t value) {
    std::uint8_t b[8];
    store_u64(b, value);
    out.insert(out.end(), b, b + 8);
}

void push_bytes(ByteVec& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace vantrell
