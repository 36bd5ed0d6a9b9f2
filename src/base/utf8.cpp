/*
 * Validates and repairs UTF-8 through one scanner. scan_at classifies the single sequence at a
 * position. utf8_fault walks the buffer with an ASCII fast path and reports the first bad sequence
 * with its index. utf8_char_length exposes one scanner step. utf8_lossy copies valid sequences and
 * replaces each invalid subpart with U+FFFD.
 */
#include "base/utf8.hpp"

#include "base/format.hpp"

namespace vantrell {

namespace {

struct Scan {
    std::size_t length;  // bytes of a well-formed character, or of the maximal invalid subpart
    bool valid;
    bool truncated;      // the input ended inside a sequence that was valid so far
};

// Classifies the sequence at `pos` following the Unicode well-formed byte sequence table.
Scan scan_at(std::span<const std::uint8_t> b, std::size_t pos) {
    // Callers guarantee pos < size, so the lead byte always exists.
    const std::uint8_t lead = b[pos];
    if (lead < 0x80) return {1, true, false};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        // A lead of E0 needs a second byte from A0 to reject overlong forms; ED caps it at 9F to
        // exclude surrogates.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        // A lead of F0 starts at 90 to reject overlong forms; F4 stops at 8F, so nothing passes
        // U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // Bytes 80 to C1 and F5 to FF never start a sequence and count as a one-byte invalid
        // subpart.
        return {1, false, false};
    }
    std::size_t i = 1;
    for (; i < need; ++i) {
        // For example, E2 82 at the end of the input stops at i = 2 and reports length 2 as
        // truncated.
        if (pos + i >= b.size()) return {i, false, true};
        const std::uint8_t c = b[pos + i];
        const std::uint8_t l = i == 1 ? lo : 0x80;
        const std::uint8_t h = i == 1 ? hi : 0xBF;
        // The length is the number of bytes accepted so far: E2 41 gives 1, so 41 is scanned again
        // as the next sequence.
        if (c < l || c > h) return {i, false, false};
    }
    return {need, true, false};
}

}  // namespace

std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII fast path, eight bytes at a time.
        while (pos + 8 <= bytes.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, bytes.data() + pos, 8);
            // Any byte with its top bit set ends the fast path at this word, and the byte-by-byte
            // scan starts at the word's first byte.
            if (w & 0x8080808080808080ULL) break;
            pos += 8;
        }
        if (pos >= bytes.size()) break;
        Scan s = scan_at(bytes, pos);
        if (s.truncated) return format("incomplete utf-8 byte sequence from index {}", pos);
        if (!s.valid) return format("invalid utf-8 sequence of {} bytes from index {}", s.length, pos);
        pos += s.length;
    }
    return std::nullopt;
}

Status validate_utf8(std::span<const std::uint8_t> bytes) {
    if (auto fault = utf8_fault(bytes)) return fail(std::move(*fault));
    return {};
}

Status validate_utf8(std::string_view text) { return validate_utf8(as_bytes(text)); }

std::size_t utf8_char_length(std::span<const std::uint8_t> bytes, std::size_t pos) {
    if (pos >= bytes.size()) return 0;
    Scan s = scan_at(bytes, pos);
    // Invalid and truncated sequences both give 0, as does a position past the end.
    return s.valid ? s.length : 0;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Scan s = scan_at(bytes, pos);
        if (s.valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + pos), s.length);
        } else {
            // Truncated sequences count as invalid here too, so each produces one replacement
            // character.
            out += "\xEF\xBF\xBD";
        }
        // Every scan reports a length of at least 1, so the loop always advances.
        pos += s.length;
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) { return utf8_lossy(as_bytes(bytes)); }

}  // namespace vantrell
