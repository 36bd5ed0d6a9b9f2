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

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vantrell
