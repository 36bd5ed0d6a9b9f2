/*
 * Tests the bounds-checked little-endian field readers and writers, the NUL-terminated string
 * readers with their UTF-8 checks, identifier validation, table-end arithmetic and the
 * cursor-style ByteReader. Across these readers, an offset whose end would wrap past 2^64 reports
 * "Binary range overflow" before any comparison with the buffer size, and an end that only runs
 * past the buffer reports "Truncated binary data". Results are compared as text through error_of,
 * which turns a Result into its full context chain or "(success)".
 */
#include "base/fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "support/bytes.hpp"

namespace vantrell {
namespace {

// Offsets built from kMax make offset plus width wrap around 64 bits, which is the case the
// overflow check must catch before the bound check.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("(success)") : r.error().text();
}

// Layout: u8 at 0, u16 at 1..2, u32 at 3..6 and u64 at 7..14, so the buffer is 15 bytes long and
// the u64 ends exactly at its size. The u64's little-endian bytes are 08 07 … 01, so the last four
// (11..14) read back as 0x01020304.
TEST(FieldReaders, ReadLittleEndianValuesUpToTheLastByte) {
    const ByteVec buf = test::ByteWriter().u8(0xAB).u16(0x1234).u32(0xDEADBEEF).u64(0x0102030405060708).take();
    EXPECT_EQ(read_u8(buf, 0).value(), 0xAB);
    EXPECT_EQ(read_u16(buf, 1).value(), 0x1234);
    EXPECT_EQ(read_u32(buf, 3).value(), 0xDEADBEEFu);
    EXPECT_EQ(read_u64(buf, 7).value(), 0x0102030405060708u);  // ends exactly at N
    EXPECT_EQ(read_u32(buf, buf.size() - 4).value(), 0x01020304u);
}

// In the 8-byte buffer, a u32 at 5 would need bytes 5..8 and is truncated, while one at kMax-1
// wraps and reports overflow even in an empty buffer. This shows that overflow is tested first. A
// zero-length slice at 9 still fails because its start is past the end.
TEST(FieldReaders, TestOverflowBeforeTheBound) {
    const ByteVec buf(8, 0);
    const Bytes empty;
    struct Case {
        std::string name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"u32 at N-3", error_of(read_u32(buf, 5)), "Truncated binary data"},
        {"u32 at 2^64-2", error_of(read_u32(buf, kMax - 1)), "Binary range overflow"},
        {"u32 overflow in empty buffer", error_of(read_u32(empty, kMax - 1)), "Binary range overflow"},
        {"u16 at N-1", error_of(read_u16(buf, 7)), "Truncated binary data"},
        {"u16 at 2^64-1", error_of(read_u16(buf, kMax)), "Binary range overflow"},
        {"u8 at N", error_of(read_u8(buf, 8)), "Truncated binary data"},
        {"u8 at 2^64-1", error_of(read_u8(buf, kMax)), "Binary range overflow"},
        {"u64 at 1", error_of(read_u64(buf, 1)), "Truncated binary data"},
        {"u64 at 2^64-7", error_of(read_u64(buf, kMax - 6)), "Binary range overflow"},
        {"slice size 0 at N+1", error_of(slice_at(buf, 9, 0)), "Truncated binary data"},
        {"slice end overflows", error_of(slice_at(buf, 1, kMax)), "Binary range overflow"},
        {"slice one past", error_of(slice_at(buf, 4, 5)), "Truncated binary data"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The slice points into buf and is not a copy, so it is only valid while buf lives. A zero-length
// slice that starts exactly at the size succeeds and is empty.
TEST(FieldReaders, SliceBorrowsTheRange) {
    const ByteVec buf = test::to_bytes("abcdef");
    const Bytes mid = slice_at(buf, 2, 3).value();
    EXPECT_EQ(mid.data(), buf.data() + 2);
    EXPECT_EQ(mid.size(), 3u);
    EXPECT_TRUE(slice_at(buf, buf.size(), 0).value().empty());
}

// next is the offset just past the NUL: "ab" plus its NUL at 0..2 gives 3.
TEST(CStr, ReadsConsecutiveStrings) {
    const ByteVec buf = test::ByteWriter().cstr("ab").cstr("cd").take();
    const CStr first = read_cstr(buf, 0).value();
    EXPECT_EQ(first.text, "ab");
    EXPECT_EQ(first.next, 3u);
    EXPECT_EQ(first.text.data(), reinterpret_cast<const char*>(buf.data()));  // borrowed, not copied
    const CStr second = read_cstr(buf, 3).value();
    EXPECT_EQ(second.text, "cd");
    EXPECT_EQ(second.next, 6u);
    // At N the search range is empty: unterminated, not outside.
    EXPECT_EQ(error_of(read_cstr(buf, 6)), "Unterminated string");
    // One byte past the size is outside the data, unlike an offset equal to the size.
    EXPECT_EQ(error_of(read_cstr(buf, 7)), "String outside data");
    EXPECT_EQ(error_of(read_cstr(buf, kMax)), "String outside data");

    // Offset 1 is the NUL itself, so the text is empty and next moves one byte, to 2.
    const ByteVec nul = test::ByteWriter().u8('x').u8(0).take();
    const CStr empty = read_cstr(nul, 1).value();
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.next, 2u);
}

// The chain has two links: the fixed message and the decoder's own description, whose index (2)
// counts from the start of the string.
TEST(CStr, InvalidUtf8CarriesTheDecodersDescription) {
    const ByteVec buf = test::ByteWriter().bytes("ok").u8(0xFF).u8(0).take();
    const auto r = read_cstr(buf, 0);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], "Invalid UTF-8 string");
    EXPECT_EQ(r.error().text(), "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 2");
    // Bytes after the NUL are never decoded.
    const ByteVec after = test::ByteWriter().cstr("ok").u8(0xFF).take();
    EXPECT_EQ(read_cstr(after, 0).value().text, "ok");
}

// The field must end in exactly one NUL as its last byte. A second NUL is padding, a missing one
// is unterminated, and an empty field counts as unterminated. The UTF-8 index counts from the
// field's start.
TEST(CStr, ExactStringIsTheWholeField) {
    EXPECT_EQ(read_exact_cstr(test::ByteWriter().cstr("ab").data()).value(), "ab");
    EXPECT_EQ(error_of(read_exact_cstr(test::ByteWriter().cstr("ab").u8(0).data())), "Unexpected string padding");
    EXPECT_EQ(error_of(read_exact_cstr(test::to_bytes("ab"))), "Unterminated string");
    EXPECT_EQ(error_of(read_exact_cstr(Bytes())), "Unterminated string");
    EXPECT_EQ(error_of(read_exact_cstr(test::ByteWriter().bytes("a\xC3").u8(0).data())),
              "Invalid UTF-8 string: incomplete utf-8 byte sequence from index 1");
}

// The valid lengths reach 32766 bytes and 32767 fails. Bytes 0x20 to 0x7E pass, while 0x7F,
// anything below 0x20 and an empty string fail with one shared message. The embedded NUL case is
// built with an explicit length so that the string keeps it.
TEST(Identifier, LengthAndControlBytes) {
    EXPECT_TRUE(validate_identifier(std::string(32766, 'a')).has_value());
    EXPECT_TRUE(validate_identifier("caf\xC3\xA9_\xE2\x82\xAC").has_value());
    EXPECT_TRUE(validate_identifier(" ~").has_value());  // 0x20 and 0x7E are the edges that pass
    const std::string bad[] = {std::string(32767, 'a'), "", "a\tb", "a\nb", "a\x7F", std::string("a\0b", 3), "\x1F"};
    for (const std::string& text : bad) {
        // The size is streamed in place of the text because several of the bad inputs are not
        // printable.
        EXPECT_EQ(error_of(validate_identifier(text)),
                  "Resource identifier is empty, too long, or contains a control character")
            << text.size();
    }
}

// The value is checked before the position, so 2^32 at offset kMax reports the value overflow.
// Offset 5 in 8 bytes would need bytes 5..8, and a wrapping offset like kMax-2 also reports
// "outside data" here, not a separate overflow.
TEST(FieldWriters, WriteU32ChecksTheValueFirst) {
    ByteVec buf(8, 0);
    EXPECT_EQ(error_of(write_u32_at(buf, kMax, 4294967296)), "32-bit offset overflow");
    EXPECT_EQ(error_of(write_u32_at(buf, 100, 4294967296)), "32-bit offset overflow");
    EXPECT_EQ(error_of(write_u32_at(buf, 5, 1)), "32-bit field outside data");
    EXPECT_EQ(error_of(write_u32_at(buf, kMax - 2, 1)), "32-bit field outside data");
    // 4294967295 is the largest value accepted; it writes FF at bytes 4..7 and leaves 0..3
    // unchanged.
    ASSERT_TRUE(write_u32_at(buf, 4, 4294967295).has_value());
    EXPECT_EQ(buf, (ByteVec{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(write_u32_at(buf, 0, 0x04030201).has_value());
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[3], 4);
}

// In 9 bytes, a u64 at 1 fills bytes 1..8 and leaves byte 0 at zero. One at 2 would need byte 9.
TEST(FieldWriters, WriteU64HasNoValueCheck) {
    ByteVec buf(9, 0);
    ASSERT_TRUE(write_u64_at(buf, 1, kMax).has_value());
    EXPECT_EQ(read_u64(buf, 1).value(), kMax);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(error_of(write_u64_at(buf, 2, 0)), "64-bit field outside data");
    EXPECT_EQ(error_of(write_u64_at(buf, kMax - 3, 0)), "64-bit field outside data");
}

// The expected ends agree with the second argument plus the product of the last two: 56 + 1×46 =
// 102 fits the 102-byte buffer but not the 101-byte one, and 2^63×2 wraps. An end equal to the
// size is allowed.
TEST(TableEnd, OverflowThenBound) {
    const ByteVec small(101, 0);
    const ByteVec big(102, 0);
    EXPECT_EQ(error_of(table_end(big, 0, std::uint64_t{1} << 63, 2)), "Table overflow");
    EXPECT_EQ(error_of(table_end(big, kMax, 1, 1)), "Table overflow");
    EXPECT_EQ(error_of(table_end(small, 56, 1, 46)), "Table outside payload");
    EXPECT_EQ(table_end(big, 56, 1, 46).value(), 102u);
    EXPECT_EQ(table_end(big, 102, 0, 46).value(), 102u);
    EXPECT_EQ(error_of(table_end(big, 103, 0, 46)), "Table outside payload");
}

// ByteVec{9} is one byte of value 9. The u32 is appended after it in little-endian order, and a
// value over 32 bits fails without appending anything, so the size stays 5.
TEST(PushU32, AppendsOrLeavesTheListUnchanged) {
    ByteVec out{9};
    ASSERT_TRUE(push_u32(out, 0x11223344).has_value());
    EXPECT_EQ(out, (ByteVec{9, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(error_of(push_u32(out, 4294967296)), "32-bit size overflow");
    EXPECT_EQ(out.size(), 5u);
}

TEST(ByteReader, ReadsFieldsInOrderAndMovesPastEach) {
    const ByteVec buf =
        test::ByteWriter().u8(0xAB).u16(0x1234).u32(0xDEADBEEF).u64(0x0102030405060708).cstr("eaid://x").u8(7).take();
    ByteReader reader(buf);
    EXPECT_EQ(reader.u8().value(), 0xAB);
    EXPECT_EQ(reader.u16().value(), 0x1234);
    EXPECT_EQ(reader.u32().value(), 0xDEADBEEFu);
    EXPECT_EQ(reader.u64().value(), 0x0102030405060708u);
    EXPECT_EQ(reader.cstr().value(), "eaid://x");
    EXPECT_EQ(reader.position(), 24u);
    const Bytes last = reader.bytes(1).value();
    EXPECT_EQ(last.data(), buf.data() + 24);
    EXPECT_EQ(reader.position(), buf.size());
    EXPECT_TRUE(reader.bytes(0).value().empty());
}

// The reader starts at 4, where one 0xFF byte is left. Every failure here, including a string with
// no NUL, must leave the position at 4.
TEST(ByteReader, AFailedReadKeepsThePosition) {
    const ByteVec buf = test::ByteWriter().u32(1).u8(0xFF).take();
    struct Case {
        std::string name;
        std::function<std::string(ByteReader&)> read;
        std::string want;
    };
    const Case cases[] = {
        {"u64 past the end", [](ByteReader& r) { return error_of(r.u64()); }, "Truncated binary data"},
        {"u16 past the end", [](ByteReader& r) { return error_of(r.u16()); }, "Truncated binary data"},
        {"bytes overflow", [](ByteReader& r) { return error_of(r.bytes(kMax)); }, "Binary range overflow"},
        {"skip past the end", [](ByteReader& r) { return error_of(r.skip(2)); }, "Truncated binary data"},
        {"unterminated string", [](ByteReader& r) { return error_of(r.cstr()); }, "Unterminated string"},
    };
    // Each case gets a new reader at 4, so a position moved by one case cannot affect the next.
    for (const Case& c : cases) {
        ByteReader reader(buf, 4);
        EXPECT_EQ(c.read(reader), c.want) << c.name;
        EXPECT_EQ(reader.position(), 4u) << c.name;
    }
}

// An empty optional, such as from a checked_add or checked_mul that overflowed, becomes an error
// with the caller's text. A present value passes through, and its message is never used.
TEST(Require, TurnsNoneIntoTheCallersMessage) {
    EXPECT_EQ(require_some(checked_add(1, 2), "ERP entry overflow").value(), 3u);
    EXPECT_EQ(error_of(require_some(checked_add(kMax, 1), "ERP entry overflow")), "ERP entry overflow");
    EXPECT_EQ(error_of(require_some(checked_mul(kMax, 2), "Hash relocation overflow")), "Hash relocation overflow");
    EXPECT_EQ(error_of(require_some(std::optional<int>(), "EMB ID pointer is not a string boundary")),
              "EMB ID pointer is not a string boundary");
    EXPECT_EQ(require_some(std::optional<int>(7), "unused").value(), 7);
}

}  // namespace
}  // namespace vantrell
