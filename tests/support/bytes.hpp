#pragma once

// Spelling bytes field by field for fixtures. Every payload and archive builder writes through
// a ByteWriter, so a fixture reads like the layout it spells:
//
//     ByteWriter w;
//     w.bytes("TSMD")  // magic
//      .u32(1)         // version
//      .u64(0);        // total
//
// All multi-byte values are little-endian.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/fields.hpp"

namespace vantrell::test {

class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t value);
    ByteWriter& u16(std::uint16_t value);
    ByteWriter& u32(std::uint32_t value);
    ByteWriter& u64(std::uint64_t value);
    ByteWriter& bytes(Bytes value);
    ByteWriter& bytes(std::string_view value);  // the text's bytes, no NUL
    ByteWriter& cstr(std::string_view value);   // the text's bytes, then one NUL
    ByteWriter& fill(std::size_t count, std::uint8_t value = 0);
    // Pads with NULs to `width` bytes after the text (a fixed-width text field). A text longer
    // than `width` is written whole: fixtures may want an over-long field.
    ByteWriter& padded(std::string_view value, std::size_t width);

    // Overwrites already written bytes, for sizes and offsets known only later.
    ByteWriter& patch_u32(std::size_t pos, std::uint32_t value);
    ByteWriter& patch_u64(std::size_t pos, std::uint64_t value);

    [[nodiscard]] std::size_t size() const { return out_.size(); }
    [[nodiscard]] const ByteVec& data() const { return out_; }
    // Moves the bytes out, leaving the writer empty; works at the end of a chain of calls.
    [[nodiscard]] ByteVec take() { return std::move(out_); }

private:
    ByteVec out_;
};

// The text's bytes as a byte list.
[[nodiscard]] ByteVec to_bytes(std::string_view text);

// A four-character code as the u32 whose little-endian bytes are those characters in order,
// which is how fragment tags and payload magics are stored.
[[nodiscard]] std::uint32_t fourcc(std::string_view four);

// Writes the bytes to a new or truncated file; aborts the test process on failure, since a
// fixture that cannot be written makes every following check meaningless.
void write_file(const std::filesystem::path& path, Bytes bytes);

}  // namespace vantrell::test
