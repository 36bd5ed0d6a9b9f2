/*
 * ByteWriter appends each field to its one buffer and returns itself, so calls chain in layout
 * order. Multi-byte values go through the fields helpers, and the patch calls overwrite bytes
 * already written, aborting on any range past the end. The free functions turn text into bytes,
 * pack a four-character code into a u32, and write a fixture file, aborting on failure.
 */
#include "support/bytes.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vantrell::test {

ByteWriter& ByteWriter::u8(std::uint8_t value) {
    out_.push_back(value);
    return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t value) {
    push_u16(out_, value);
    return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t value) {
    // store_u32 writes through a pointer, so the value is laid out in a local array first and then
    // appended.
    std::uint8_t b[4];
    store_u32(b, value);
    out_.insert(out_.end(), b, b + 4);
    return *this;
}

ByteWriter& ByteWriter::u64(std::uint64_t value) {
    push_u64(out_, value);
    return *this;
}

ByteWriter& ByteWriter::bytes(Bytes value) {
    push_bytes(out_, value);
    return *this;
}

ByteWriter& ByteWriter::bytes(std::string_view value) {
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

ByteWriter& ByteWriter::cstr(std::string_view value) { return bytes(value).u8(0); }

ByteWriter& ByteWriter::fill(std::size_t count, std::uint8_t value) {
    out_.insert(out_.end(), count, value);
    return *this;
}

ByteWriter& ByteWriter::padded(std::string_view value, std::size_t width) {
    bytes(value);
    // Only a shorter text is padded: "ab" at width 5 gets three NULs, and a text of width or more
    // gets none.
    return fill(value.size() < width ? width - value.size() : 0);
}

ByteWriter& ByteWriter::patch_u32(std::size_t pos, std::uint32_t value) {
    // The four bytes must already exist: on a 10-byte buffer, pos 6 covers bytes 6 to 9, and pos 7
    // aborts.
    if (pos + 4 > out_.size()) std::abort();  // a fixture bug, not a case under test
    store_u32(out_.data() + pos, value);
    return *this;
}

ByteWriter& ByteWriter::patch_u64(std::size_t pos, std::uint64_t value) {
    if (pos + 8 > out_.size()) std::abort();
    store_u64(out_.data() + pos, value);
    return *this;
}

ByteVec to_bytes(std::string_view text) { return ByteVec(text.begin(), text.end()); }

std::uint32_t fourcc(std::string_view four) {
    // Any length other than four aborts instead of reading too few or too many characters.
    if (four.size() != 4) std::abort();
    return load_u32(reinterpret_cast<const std::uint8_t*>(four.data()));
}

void write_file(const std::filesystem::path& path, Bytes bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed before its state is checked, so a failure while flushing on close also
    // leads to the abort.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write fixture %s\n", path.c_str());
        std::abort();
    }
}

}  // namespace vantrell::test
