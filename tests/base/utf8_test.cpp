#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrell {
namespace {

struct FaultCase {
    std::string bytes;
    std::string fault;  // empty: valid
};

class Utf8Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Utf8Fault, DescribesTheFirstFaultInTheDecodersWords) {
    const FaultCase& c = GetParam();
    const auto fault = utf8_fault(as_bytes(c.bytes));
    if (c.fault.empty()) {
        EXPECT_FALSE(fault.has_value()) << *fault;
        EXPECT_TRUE(validate_utf8(c.bytes).has_value());
    } else {
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(*fault, c.fault);
        const Status status = validate_utf8(c.bytes);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().text(), c.fault);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Fault,
    ::testing::Values(
        FaultCase{"", ""}, FaultCase{"plain ascii text", ""},
        FaultCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},  // two-, three- and four-byte characters
        FaultCase{"\xF4\x8F\xBF\xBF", ""},                      // U+10FFFF, the last code point
        FaultCase{"\xED\x9F\xBF\xEE\x80\x80", ""},              // either side of the surrogates
        // The length is the longest prefix of a well-formed sequence, at least 1.
        FaultCase{"\xF0\x90" "A", "invalid utf-8 sequence of 2 bytes from index 0"},
        FaultCase{"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        FaultCase{"abc\xE2\x82" "d", "invalid utf-8 sequence of 2 bytes from index 3"},
        FaultCase{"\xF0\x9F\x98" "x", "invalid utf-8 sequence of 3 bytes from index 0"},
        FaultCase{"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // lone continuation
        FaultCase{"ok\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        FaultCase{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong '/'
        FaultCase{"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        FaultCase{"\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 3-byte
        FaultCase{"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 4-byte
        FaultCase{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate D800
        FaultCase{"\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate DFFF
        FaultCase{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        FaultCase{"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // Past the eight-byte ASCII stride, the index still counts from the start.
        FaultCase{"abcdefghijk\xFE", "invalid utf-8 sequence of 1 bytes from index 11"},
        FaultCase{"abcdefgh\xC3\xA9ijklmnop\x80", "invalid utf-8 sequence of 1 bytes from index 18"},
        // Incomplete only when the text ends inside a sequence that was valid so far.
        FaultCase{"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        FaultCase{"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        FaultCase{"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
        FaultCase{"\xE0", "incomplete utf-8 byte sequence from index 0"},
        FaultCase{"\xF4\x90", "invalid utf-8 sequence of 1 bytes from index 0"}));  // invalid before the end

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    EXPECT_EQ(utf8_lossy(std::string_view("caf\xC3\xA9")), "caf\xC3\xA9");
    EXPECT_EQ(utf8_lossy(std::string_view("a\xF0\x90" "A")), "a\xEF\xBF\xBD" "A");
    EXPECT_EQ(utf8_lossy(std::string_view("\xE0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(std::string_view("ab\xE2\x82")), "ab\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(std::string_view("DAT\xC3")), "DAT\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(std::string_view("")), "");
}

TEST(Utf8CharLength, MeasuresWellFormedCharactersOnly) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
    const auto bytes = as_bytes(text);
    EXPECT_EQ(utf8_char_length(bytes, 0), 1u);
    EXPECT_EQ(utf8_char_length(bytes, 1), 2u);
    EXPECT_EQ(utf8_char_length(bytes, 3), 3u);
    EXPECT_EQ(utf8_char_length(bytes, 6), 4u);
    EXPECT_EQ(utf8_char_length(bytes, 2), 0u);   // a continuation byte
    EXPECT_EQ(utf8_char_length(bytes, 10), 0u);  // 0xFF
    EXPECT_EQ(utf8_char_length(bytes, 11), 0u);  // past the end
}

}  // namespace
}  // namespace vantrell
