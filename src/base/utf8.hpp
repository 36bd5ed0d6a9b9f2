#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrell {

// Describes the first UTF-8 fault in the bytes, in the decoder's own words:
//   "invalid utf-8 sequence of {} bytes from index {}"
//   "incomplete utf-8 byte sequence from index {}"
// or returns nothing when the bytes are valid UTF-8. Overlong forms, surrogates and code
// points above U+10FFFF are invalid; an invalid sequence's length is its maximal subpart.
[[nodiscard]] std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes);

// Success when the bytes are valid UTF-8; otherwise an error carrying the decoder's description.
[[nodiscard]] Status validate_utf8(std::span<const std::uint8_t> bytes);
[[nodiscard]] Status validate_utf8(std::string_view text);

// Length of the well-formed UTF-8 character that starts at `pos` (1 to 4), or 0 when the bytes
// there do not start one.
[[nodiscard]] std::size_t utf8_char_length(std::span<const std::uint8_t> bytes, std::size_t pos);

// Decodes the bytes, writing U+FFFD for each maximal invalid subpart.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Control characters. In text (rules, what reaches the terminal) they are the Cc characters:
// U+0000 to U+001F, U+007F, and the C1 controls U+0080 to U+009F, which UTF-8 spells C2 80 to
// C2 9F. Resource identifiers are checked byte by byte instead, so there only the one-byte
// controls count and a C2 80 in an identifier is two ordinary bytes.
[[nodiscard]] inline bool is_one_byte_control(std::uint8_t c) { return c < 0x20 || c == 0x7F; }
// The length of the Cc character at `pos` (1 for the one-byte controls, 2 for a C1 control), or
// 0 when another character starts there. 0xC2 is never a continuation byte, so the byte test
// agrees with decoding the text.
[[nodiscard]] inline std::size_t control_character_length(std::string_view text, std::size_t pos) {
    const auto c = static_cast<std::uint8_t>(text[pos]);
    if (is_one_byte_control(c)) return 1;
    if (c == 0xC2 && pos + 1 < text.size()) {
        const auto next = static_cast<std::uint8_t>(text[pos + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vantrell
