/*
 * Exercises the renaming steps the adapters are built from. An AdapterContext made from Rules
 * gathers two lists across calls: coverage, one byte range per field visited whether it changed or
 * not, and changes, one Change per field whose text did differ, labelled with the caller's name
 * and the field's payload offset. rewrite_string_pool renames each NUL-terminated string of a
 * region into a new pool and maps old string offsets to new ones. ChangeList keeps Change values
 * in push order.
 */
#include "payload/adapter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace vantrell {
namespace {

Bytes bytes_of(std::string_view s) { return as_bytes(s); }

TEST(RenameField, CoversEveryFieldAndRecordsOnlyChanges) {
    const Rules rules{{"old"}, "new", false};
    AdapterContext ctx(rules);
    EXPECT_EQ(rename_field(ctx, "keep", 3, "a"), "keep");
    EXPECT_EQ(rename_field(ctx, "x_old_y", 10, "b"), "x_new_y");
    EXPECT_EQ(rename_field_owned(ctx, "old", 20, std::string("pkg_pool_2")), "new");
    EXPECT_EQ(rename_field(ctx, "", 30, "c"), "");
    // Each range is {offset, offset + original length}: "keep" at 3 gives {3, 7} though it is
    // unchanged, and the empty field at 30 gives {30, 30}. Only the two texts that differ appear
    // in changes.
    EXPECT_EQ(ctx.coverage, (std::vector<ByteRange>{{3, 7}, {10, 17}, {20, 23}, {30, 30}}));
    EXPECT_EQ(ctx.changes, (std::vector<Change>{{"b", 10, "x_old_y", "x_new_y"}, {"pkg_pool_2", 20, "old", "new"}}));
}

TEST(RenameField, NoMatchRulesNeverChangeAText) {
    AdapterContext ctx(no_match_rules());
    EXPECT_EQ(rename_field(ctx, "\xF4\x8F\xBF\xBF and text", 0, "a"), "\xF4\x8F\xBF\xBF and text");
    EXPECT_TRUE(ctx.changes.empty());
    // The no-match rules report no source in these bytes, so the text above passes through with no
    // change logged.
    EXPECT_FALSE(no_match_rules().contains_any_source(bytes_of("\xF4\x8F\xBF\xBF")));
}

TEST(ChangeList, KeepsOrderAndTextsAndReadsBackAsChanges) {
    ChangeList list;
    EXPECT_TRUE(list.empty());
    // Repeated texts, an empty one, a long one and one with a NUL byte.
    const std::string long_text(5000, 'q');
    const std::vector<Change> expected = {
        {"text", 7, "hero", "villain"}, {"text", 19, "hero", "villain"},  {"name", 3, "", "x"},
        {"text", 90, long_text, "hero"}, {"text", 91, std::string("a\0b", 3), "c"}, {"text", 7, "hero", "villain"},
    };
    for (const Change& c : expected) list.push_back(c);
    EXPECT_EQ(list.size(), expected.size());
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.to_vector(), expected);
    EXPECT_EQ(list[3], expected[3]);
    EXPECT_EQ(list, (ChangeList{expected[0], expected[1], expected[2], expected[3], expected[4], expected[5]}));
    EXPECT_NE(list, (ChangeList{expected[0]}));
    // other differs from list only in the last change's offset, 8 against 7, so equality compares
    // offsets as well as texts.
    ChangeList other = {expected[0], expected[1], expected[2], expected[3], expected[4], {"text", 8, "hero", "villain"}};
    EXPECT_NE(list, other);
}

TEST(ChangeList, CopiesShareUntilOneChanges) {
    ChangeList original = {{"f", 1, "a", "b"}};
    ChangeList copy = original;
    // Pushing to the copy leaves original with its single change, and clearing a second copy later
    // leaves copy with its two.
    copy.push_back({"f", 2, "c", "d"});
    EXPECT_EQ(original, (std::vector<Change>{{"f", 1, "a", "b"}}));
    EXPECT_EQ(copy, (std::vector<Change>{{"f", 1, "a", "b"}, {"f", 2, "c", "d"}}));
    ChangeList cleared = copy;
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(copy.size(), 2u);
}

TEST(StringPool, RenamesEachStringAndMapsOffsets) {
    const Rules rules{{"ab"}, "wxyz", false};
    AdapterContext ctx(rules);
    // Bytes 0-1 precede the pool; the pool is "ab", "", "cab" at 2..10; byte 10 follows it.
    const std::string payload("--ab\0\0cab\0!", 11);
    auto pool = rewrite_string_pool(bytes_of(payload), 2, 10, ctx, "names");
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(as_text(pool->bytes), std::string_view("wxyz\0\0cwxyz\0", 12));
    // Offsets are relative to the pool's start: "ab" at 0 stays at 0, the empty string at 3 moves
    // to 5 because "wxyz" and its NUL take five bytes, and "cab" at 4 moves to 6. Coverage and
    // changes use absolute payload offsets, each range stopping before the string's NUL.
    EXPECT_EQ(pool->offsets, (std::map<std::uint64_t, std::uint64_t>{{0, 0}, {3, 5}, {4, 6}}));
    EXPECT_EQ(ctx.coverage, (std::vector<ByteRange>{{2, 4}, {5, 5}, {6, 9}}));
    EXPECT_EQ(ctx.changes, (std::vector<Change>{{"names", 2, "ab", "wxyz"}, {"names", 6, "cab", "cwxyz"}}));
}

TEST(StringPool, EmptyStringsAndEmptyPools) {
    const Rules rules{{"ab"}, "x", false};
    AdapterContext ctx(rules);
    const std::string payload("\0\0", 2);
    auto pool = rewrite_string_pool(bytes_of(payload), 0, 2, ctx, "p");
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->bytes, (ByteVec{0, 0}));
    EXPECT_EQ(pool->offsets, (std::map<std::uint64_t, std::uint64_t>{{0, 0}, {1, 1}}));
    EXPECT_EQ(ctx.coverage, (std::vector<ByteRange>{{0, 0}, {1, 1}}));

    // A pool from 1 to 1 holds no strings, so both the bytes and the offset map are empty rather
    // than holding a {0, 0} entry.
    auto empty = rewrite_string_pool(bytes_of(payload), 1, 1, ctx, "p");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes.empty());
    EXPECT_TRUE(empty->offsets.empty());
}

TEST(StringPool, Failures) {
    const Rules rules{{"ab"}, "x", false};
    const std::string payload("ab\0cd\0ef", 8);
    struct Case {
        std::uint64_t start, end;
        std::string message;
    };
    // A start after the end is an underflow, and an end of 9 lies past the 8-byte payload.
    for (const Case& c : std::vector<Case>{
             {4, 3, "Pool underflow"},
             {0, 9, "Truncated binary data"},
             // The last string must end inside the pool, even though a 0 byte follows it.
             {0, 5, "Unterminated string"},
             {6, 8, "Unterminated string"},
         }) {
        AdapterContext ctx(rules);
        auto pool = rewrite_string_pool(bytes_of(payload), c.start, c.end, ctx, "p");
        ASSERT_FALSE(pool) << c.start << ".." << c.end;
        EXPECT_EQ(pool.error().text(), c.message);
    }
    AdapterContext ctx(rules);
    // A 0xFF byte never occurs in UTF-8, so the string "a" followed by it fails at index 1.
    auto bad = rewrite_string_pool(bytes_of(std::string_view("a\xFF\0", 3)), 0, 3, ctx, "p");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
}  // namespace vantrell
