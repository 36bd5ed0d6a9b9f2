#include "payload/bxml.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "support/alloc_counter.hpp"
#include "support/bxml_builder.hpp"

namespace vantrell {
namespace {

using namespace test;

const Rules kRules{{"hero"}, "villain", false};

// A prefix and a number. Appended rather than written as `"k" + std::to_string(i)`, which GCC 12
// at -O3 wrongly reports as an overlapping copy (-Wrestrict, GCC bug 105329).
std::string numbered(std::string_view prefix, int i) {
    std::string out(prefix);
    out += std::to_string(i);
    return out;
}

std::string error_of(const ByteVec& payload, const Rules& rules = kRules) {
    AdapterContext ctx(rules);
    auto r = rewrite_bxml(payload, ctx);
    return r ? "ok" : r.error().text();
}

// The check without the rebuild says what the rewrite under the no-match set says.
std::string validation_of(const ByteVec& payload) {
    auto r = validate_bxml(payload);
    return r ? "ok" : r.error().text();
}

// (count, bytes) of group g in the first (all) or second (distinct) pass of a TSMD block.
TsmdGroup group_in(const ByteVec& block, bool distinct, std::size_t g) {
    const std::size_t at = (distinct ? 64 : 8) + 8 * g;
    return {load_u32(block.data() + at), load_u32(block.data() + at + 4)};
}

TEST(Bxml, RenamesEveryStringKindAndRebuildsLengths) {
    const BxmlNode tree = bxml_element(
        "hero_root", {{"name", "hero"}, {"hero_attr", "x"}},
        {bxml_text_node("the hero"), bxml_element("child", {{"ref", "eaid://hero"}})});
    const ByteVec payload = build_bxml(tree);
    AdapterContext ctx(kRules);
    auto out = rewrite_bxml(payload, ctx);
    ASSERT_TRUE(out) << out.error().text();

    const BxmlNode renamed = bxml_element(
        "villain_root", {{"name", "villain"}, {"villain_attr", "x"}},
        {bxml_text_node("the villain"), bxml_element("child", {{"ref", "eaid://villain"}})});
    EXPECT_EQ(out->bytes, build_bxml(renamed));

    // Root record: header at 5, strings from 11.
    EXPECT_EQ(ctx.changes, (std::vector<Change>{
                               {"element_name", 11, "hero_root", "villain_root"},
                               {"attribute_value", 26, "hero", "villain"},
                               {"attribute_name", 31, "hero_attr", "villain_attr"},
                               {"text", 49, "the hero", "the villain"},
                               {"attribute_value", 74, "eaid://hero", "eaid://villain"},
                           }));
    // Every string is covered, renamed or not, without its terminator.
    EXPECT_EQ(ctx.coverage, (std::vector<ByteRange>{{11, 20}, {21, 25}, {26, 30}, {31, 40}, {41, 42},
                                                    {49, 57}, {64, 69}, {70, 73}, {74, 85}}));
}

TEST(Bxml, StoredLengthZeroIsAcceptedAndRebuilt) {
    std::vector<BxmlRecord> records = bxml_tree_records(bxml_element("a", {{"k", "v"}}, {bxml_text_node("t")}));
    records.push_back(bxml_document_end());
    const ByteVec stated = build_bxml(records);
    for (BxmlRecord& r : records) r.length = 0;
    AdapterContext ctx(no_match_rules());
    auto out = rewrite_bxml(build_bxml(records), ctx);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->bytes, stated);
    // Records without strings state 4 or 0.
    records[2].length = 4;
    records[3].length = 4;
    EXPECT_EQ(error_of(build_bxml(records)), "ok");
}

TEST(Bxml, Refusals) {
    const BxmlRecord a = bxml_start("a");
    const BxmlRecord end = bxml_end();
    const BxmlRecord doc_end = bxml_document_end();
    auto with = [](BxmlRecord r, auto change) {
        change(r);
        return r;
    };
    auto typed = [&](std::uint8_t type) { return with(end, [&](BxmlRecord& r) { r.type = type; }); };
    auto counted = [&](BxmlRecord r) { return with(r, [](BxmlRecord& x) { x.count = 1; }); };
    struct Case {
        const char* what;
        std::vector<BxmlRecord> records;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"magic alone", {}, "Unclosed BXML document"},
             {"type 7", {a, typed(7)}, "Unsupported BXML record type 7"},
             {"type 3", {a, typed(3)}, "Unsupported BXML record type 3"},
             {"type 2", {typed(2)}, "Unsupported BXML record type 2"},
             {"type 4", {typed(4)}, "Unsupported BXML record type 4"},
             {"flags", {a, with(end, [](BxmlRecord& r) { r.flags = 1; })}, "Unknown BXML flags"},
             {"text at depth 0", {bxml_text("t")}, "Invalid BXML text"},
             {"text after root", {a, end, bxml_text("t")}, "Invalid BXML text"},
             {"text with count", {a, counted(bxml_text("t")), end}, "Invalid BXML text"},
             {"end at depth 0", {end}, "Invalid BXML end element"},
             {"end with count", {a, counted(end)}, "Invalid BXML end element"},
             {"document end before root", {doc_end}, "Invalid BXML document end"},
             {"document end inside", {a, doc_end, end}, "Invalid BXML document end"},
             {"document end with count", {a, end, counted(doc_end)}, "Invalid BXML document end"},
             {"second root", {a, end, a, end}, "Multiple BXML roots"},
             {"root after document end", {a, end, doc_end, a, end}, "Multiple BXML roots"},
             {"unclosed", {a, bxml_start("b"), end}, "Unclosed BXML document"},
             {"length too small", {a, with(bxml_text("ab"), [](BxmlRecord& r) { r.length = 6; }), end},
              "BXML record length mismatch"},
             {"length too large", {with(a, [](BxmlRecord& r) { r.length = 7; }), end}, "BXML record length mismatch"},
             {"end element states 5", {a, with(end, [](BxmlRecord& r) { r.length = 5; })},
              "BXML record length mismatch"},
             {"attributes already equal", {bxml_start("a", {{"id", "1"}, {"id", "2"}}), end},
              "Renaming creates duplicate BXML attribute: id"},
             {"attributes become equal", {bxml_start("a", {{"hero", "1"}, {"villain", "2"}}), end},
              "Renaming creates duplicate BXML attribute: villain"},
             // Strings are read up to the payload's end, not the record's.
             {"missing attribute", {with(a, [](BxmlRecord& r) { r.count = 1; })}, "Unterminated string"},
             {"bad UTF-8", {a, bxml_text("\xC0\x80"), end},
              "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
         }) {
        const ByteVec payload = build_bxml(c.records);
        EXPECT_EQ(error_of(payload), c.message) << c.what;
        EXPECT_EQ(validation_of(payload), error_of(payload, no_match_rules())) << c.what;
    }
}

TEST(Bxml, MagicAndHeaderBounds) {
    const ByteVec magic = {0x01, 'B', 'X', 'M', 'L'};
    EXPECT_EQ(error_of(ByteVec(magic.begin(), magic.begin() + 4)), "Invalid BXML magic");
    EXPECT_EQ(error_of(ByteVec{0x02, 'B', 'X', 'M', 'L'}), "Invalid BXML magic");
    EXPECT_EQ(error_of(ByteVec{}), "Invalid BXML magic");
    // A record that ends right after a set flags byte reports the flags, not the truncation.
    ByteVec flags = magic;
    flags.insert(flags.end(), {4, 0, 0, 1});
    EXPECT_EQ(error_of(flags), "Unknown BXML flags");
    ByteVec short_header = magic;
    short_header.insert(short_header.end(), {4, 0, 0});
    EXPECT_EQ(error_of(short_header), "Truncated binary data");
    short_header.insert(short_header.end(), {0, 0});
    EXPECT_EQ(error_of(short_header), "Truncated binary data");
}

TEST(Bxml, DocumentEndRules) {
    const BxmlNode tree = bxml_element("a");
    EXPECT_EQ(error_of(build_bxml(tree, false)), "ok");
    EXPECT_EQ(error_of(build_bxml(tree, true)), "ok");
    std::vector<BxmlRecord> twice = bxml_tree_records(tree);
    twice.push_back(bxml_document_end());
    twice.push_back(bxml_document_end());
    EXPECT_EQ(error_of(build_bxml(twice)), "ok");
}

TEST(Bxml, AttributeNamesOnlyClashWithinOneElement) {
    const BxmlNode tree = bxml_element(
        "a", {{"id", "1"}}, {bxml_element("b", {{"id", "2"}}), bxml_element("c", {{"hero", "3"}, {"villainy", "4"}})});
    EXPECT_EQ(error_of(build_bxml(tree)), "ok");

    // Many attributes on one element; the clash is found at the last one.
    BxmlAttributes many;
    for (int i = 0; i < 40; ++i) many.push_back({numbered("k", i), "v"});
    // The next element starts with an empty set of names, however large the last one was.
    EXPECT_EQ(error_of(build_bxml(bxml_element("a", many, {bxml_element("b", {{"k3", "v"}, {"k17", "v"}})}))),
              "ok");
    many.push_back({"k17", "v"});
    EXPECT_EQ(error_of(build_bxml(bxml_element("a", many))), "Renaming creates duplicate BXML attribute: k17");
}

// The sets of an element's attribute names and of the document's strings are sized by the
// strings the payload can hold: sized by the stored count of 65535 the first would take 1 MiB for
// a 16-byte document, and sized by its bytes, 16 KiB for a long attribute name that is one string.
TEST(Bxml, ShortElementWithLargeCountAllocatesLittle) {
    for (const std::string& attribute : {std::string("bc"), std::string(2000, 'n')}) {
        BxmlRecord start = bxml_start("a");
        start.count = 0xFFFF;
        start.strings.push_back(attribute);  // one attribute name, and no value after it
        const ByteVec payload = build_bxml({start});
        for (const bool rebuild : {true, false}) {
            SCOPED_TRACE(std::to_string(payload.size()) + (rebuild ? " bytes, rewrite" : " bytes, validate"));
            const std::uint64_t peak = alloc_counter::peak_during(
                [&] { EXPECT_EQ(rebuild ? error_of(payload) : validation_of(payload), "Unterminated string"); });
            // A copy or two of the payload, and the few small buffers any document makes.
            EXPECT_LT(peak, 4 * payload.size() + 4096);
        }
    }
}

TEST(Bxml, RecordStringsBound) {
    // 0xFFFA text bytes and the NUL make 0xFFFB, stored as 0xFFFF.
    const std::string text(0xFFFA, 'x');
    AdapterContext ctx(kRules);
    auto out = rewrite_bxml(build_bxml(bxml_element("", {}, {bxml_text_node(text)})), ctx);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(load_u16(out->bytes.data() + 5 + 7), 0xFFFF);

    EXPECT_EQ(error_of(build_bxml(bxml_element("", {}, {bxml_text_node(text + "x")}))),
              "BXML record exceeds 65535 bytes");
    EXPECT_EQ(validation_of(build_bxml(bxml_element("", {}, {bxml_text_node(text + "x")}))),
              "BXML record exceeds 65535 bytes");
    EXPECT_EQ(validation_of(out->bytes), "ok");
    // Growth by renaming crosses the bound as well.
    const std::string grows = std::string(0xFFF6, 'x') + "hero";
    EXPECT_EQ(error_of(build_bxml(bxml_element("", {}, {bxml_text_node(grows)}))), "BXML record exceeds 65535 bytes");
}

TEST(Bxml, EveryTruncationFailsCleanly) {
    const ByteVec payload = build_bxml(
        bxml_element("hero", {{"k", "hero"}}, {bxml_text_node("t"), bxml_element("c"), bxml_text_node("u")}));
    const std::size_t without_document_end = payload.size() - 6;
    for (std::size_t n = 0; n < payload.size(); ++n) {
        const ByteVec cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string result = error_of(cut);
        EXPECT_EQ(validation_of(cut), error_of(cut, no_match_rules())) << n;
        if (n == without_document_end) {
            EXPECT_EQ(result, "ok");
        } else {
            EXPECT_NE(result, "ok") << n;
        }
    }
}

TEST(Tsmd, SharedOneByteNamesCountOncePerDistinctString) {
    // <a a="v"><a/></a>: two element names and one attribute name, all "a".
    const ByteVec payload = build_bxml(bxml_element("a", {{"a", "v"}}, {bxml_element("a")}));
    AdapterContext ctx(no_match_rules());
    auto out = rewrite_bxml(payload, ctx);
    ASSERT_TRUE(out) << out.error().text();
    const ByteVec block = out->tsmd.to_bytes();
    ASSERT_EQ(block.size(), kTsmdSize);
    EXPECT_EQ(as_text(Bytes(block).first(4)), "TSMD");
    EXPECT_EQ(load_u32(block.data() + 4), 1u);
    EXPECT_EQ(group_in(block, false, 2), (TsmdGroup{2, 2}));
    EXPECT_EQ(group_in(block, true, 2), (TsmdGroup{1, 1}));
    EXPECT_EQ(group_in(block, false, 4), (TsmdGroup{3, 3}));
    EXPECT_EQ(group_in(block, true, 4), (TsmdGroup{1, 1}));
    EXPECT_EQ(group_in(block, false, 0), (TsmdGroup{1, 1}));
    EXPECT_EQ(group_in(block, false, 1), (TsmdGroup{1, 1}));
    EXPECT_EQ(group_in(block, false, 3), (TsmdGroup{0, 0}));
    EXPECT_EQ(group_in(block, false, 5), (TsmdGroup{1, 1}));
    EXPECT_EQ(group_in(block, false, 6), (TsmdGroup{4, 4}));
    EXPECT_EQ(group_in(block, true, 6), (TsmdGroup{2, 2}));
    for (std::size_t g = 0; g < 7; ++g) {
        EXPECT_EQ(group_in(block, false, g), out->tsmd.all[g]) << g;
        EXPECT_EQ(group_in(block, true, g), out->tsmd.distinct[g]) << g;
    }
}

TEST(Tsmd, MeasuresTheRenamedStrings) {
    const BxmlNode tree = bxml_element("e", {{"k", "ab"}}, {bxml_text_node("txt")});
    auto before = measure_tsmd(build_bxml(tree));
    ASSERT_TRUE(before) << before.error().text();
    const Rules rules{{"ab"}, "abcd", false};
    AdapterContext ctx(rules);
    auto after = rewrite_bxml(build_bxml(tree), ctx);
    ASSERT_TRUE(after);
    const ByteVec renamed = after->tsmd.to_bytes();
    for (std::size_t g = 0; g < 7; ++g) {
        const bool holds_values = g == 1 || g == 5 || g == 6;
        const TsmdGroup b = group_in(*before, false, g);
        EXPECT_EQ(group_in(renamed, false, g), (TsmdGroup{b.count, b.bytes + (holds_values ? 2u : 0u)})) << g;
    }
    // The stored document measured again gives the block of the rebuilt one.
    EXPECT_EQ(measure_tsmd(after->bytes), renamed);
}

TEST(Tsmd, DistinctStringsAcrossKindsAndMany) {
    // "x" is an element name, an attribute value and a text: once in group 6, twice in groups 4+5.
    BxmlNode root = bxml_element("x", {{"k", "x"}}, {bxml_text_node("x")});
    // Enough distinct texts, each repeated, to make the set grow.
    for (int i = 0; i < 3000; ++i) {
        root.children.push_back(bxml_text_node(numbered("t", i % 1500)));
    }
    auto block = measure_tsmd(build_bxml(root));
    ASSERT_TRUE(block) << block.error().text();
    std::uint32_t distinct_text_bytes = 1;  // "x"
    for (int i = 0; i < 1500; ++i) distinct_text_bytes += static_cast<std::uint32_t>(1 + std::to_string(i).size());
    EXPECT_EQ(group_in(*block, true, 3), (TsmdGroup{1501, distinct_text_bytes}));
    EXPECT_EQ(group_in(*block, false, 3).count, 3001u);
    EXPECT_EQ(group_in(*block, true, 4), (TsmdGroup{2, 2}));         // "x", "k"
    EXPECT_EQ(group_in(*block, true, 5), (TsmdGroup{1501, distinct_text_bytes}));
    EXPECT_EQ(group_in(*block, true, 6), (TsmdGroup{1502, distinct_text_bytes + 1}));
}

TEST(Tsmd, MeasureFailsWithTheWalkError) {
    auto r = measure_tsmd(build_bxml(std::vector<BxmlRecord>{bxml_start("a")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Unclosed BXML document");
}

}  // namespace
}  // namespace vantrell
