/*
 * Checks rewrite_pvs against payloads made by test::build_pvs. Each check compares either the
 * exact error text or the rewritten bytes and the Change records. Damaged layouts sit in one case
 * table, each paired with its message. Successful runs are compared with a payload built from the
 * expected records, then run back with the reverse rule. The last test cuts a valid payload at
 * each shorter length.
 */
#include "payload/pvs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/adapter_run.hpp"
#include "support/pvs_builder.hpp"

namespace vantrell {
namespace {

using test::build_pvs;
using test::pvs_record;
using test::PvsRecord;

using test::run_adapter;

// Returns the adapter's error text for a payload; the rules default to no_match_rules, so only a
// case that passes its own Rules involves a rename.
std::string error_of(const ByteVec& payload, const Rules& rules = no_match_rules()) {
    return test::adapter_error(rewrite_pvs, payload, rules);
}

// Overrides allocation, used count and area on a pvs_record with an empty name, so tests can write
// rule-breaking layouts such as used above allocation, and exact expected outputs.
PvsRecord raw_record(std::uint32_t alloc, std::uint32_t used, ByteVec area, std::uint8_t seed = 0xD0) {
    PvsRecord r = pvs_record("", false, 0, seed);
    r.alloc = alloc;
    r.used = used;
    r.area = std::move(area);
    return r;
}

TEST(PvsAdapter, RefusesDamagedPayloads) {
    // One zero byte after an otherwise valid last record must be refused as an unknown trailer.
    ByteVec trailing = build_pvs({pvs_record("door", false)});
    trailing.push_back(0);
    ByteVec no_object = build_pvs({pvs_record("abc", true)});
    no_object.resize(no_object.size() - 4);

    struct Case {
        const char* name;
        ByteVec payload;
        std::string message;
    };
    // The cases pin the record rules: allocation 0 or 6 is refused, used may not exceed
    // allocation, bytes after the used count must be zero, and a NUL may only be the last used
    // byte, so with used 3 the area a,0,0,0 fails because its NUL sits at index 1, before index 2.
    const std::vector<Case> cases = {
        {"3 bytes", ByteVec(3, 0), "Truncated binary data"},
        {"count beyond the payload", build_pvs(2, {pvs_record("abc", true)}), "Table outside payload"},
        {"byte after an empty list", {0, 0, 0, 0, 0}, "Unknown PVS trailer"},
        {"byte after the last record", trailing, "Unknown PVS trailer"},
        {"record header cut", build_pvs(2, {pvs_record("abc", true, 20)}), "Truncated binary data"},
        {"A = 0", build_pvs({raw_record(0, 0, {})}), "Invalid PVS allocation"},
        {"A = 6", build_pvs({raw_record(6, 2, {'a', 'b', 0, 0, 0, 0})}), "Invalid PVS allocation"},
        {"U above A", build_pvs({raw_record(8, 9, ByteVec(8, 'a'))}), "Invalid PVS allocation"},
        {"area past the end", build_pvs({raw_record(64, 3, ByteVec(4, 'a'))}), "Truncated binary data"},
        {"byte after U", build_pvs({raw_record(8, 3, {'a', 'b', 'c', 0, 0, 'x', 0, 0})}), "Invalid PVS padding"},
        {"NUL before the last used byte", build_pvs({raw_record(4, 3, {'a', 0, 0, 0})}), "PVS embedded NUL"},
        {"invalid UTF-8", build_pvs({raw_record(4, 3, {'a', 0xC3, 'b', 0})}),
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"truncated UTF-8", build_pvs({raw_record(4, 2, {'a', 0xE2, 0, 0})}),
         "incomplete utf-8 byte sequence from index 1"},
        {"object data cut", no_object, "Truncated binary data"},
        {"two empty names", build_pvs({pvs_record("", false), pvs_record("", true)}),
         "Renaming creates a duplicate PVS object: "},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.payload), c.message) << c.name;

    // Replacing c with X turns abc into abX, which collides with the unchanged second record; the
    // message names the clashing result.
    EXPECT_EQ(error_of(build_pvs({pvs_record("abc", true), pvs_record("abX", false)}), Rules{{"c"}, "X", false}),
              "Renaming creates a duplicate PVS object: abX");
}

TEST(PvsAdapter, RecordsAreLaidOutAgainAroundTheirNewNames) {
    const ByteVec payload = build_pvs({
        pvs_record("abc", true, 8, 0x10),    // A = 8, U = 4: abc with a counted terminator
        pvs_record("wxyz", false, 8, 0x20),  // A = 8, U = 4: wxyz without one
        pvs_record("pqr", true, 64, 0x30),   // far more room than the name needs
        pvs_record("", false, 4, 0x40),      // U = 0: the empty name
    });
    auto run = run_adapter(rewrite_pvs, payload, Rules{{"abc"}, "abcdef", false});
    ASSERT_TRUE(run.bytes) << run.bytes.error().text();

    // Every record is laid out again, not only the renamed one: abcdef keeps the counted
    // terminator, so used becomes 7 and fits in 8, pqr shrinks from 64 bytes to 4, and the empty
    // name keeps 4 zero bytes with used 0.
    const ByteVec expected = build_pvs({
        raw_record(8, 7, {'a', 'b', 'c', 'd', 'e', 'f', 0, 0}, 0x10),
        raw_record(8, 4, {'w', 'x', 'y', 'z', 0, 0, 0, 0}, 0x20),
        raw_record(4, 4, {'p', 'q', 'r', 0}, 0x30),
        raw_record(4, 0, {0, 0, 0, 0}, 0x40),
    });
    EXPECT_EQ(*run.bytes, expected);
    ASSERT_EQ(run.changes.size(), 1u);
    // Only the renamed record is reported; records whose layout changed without a new name add no
    // Change.
    EXPECT_EQ(run.changes[0], (Change{"visibility_object", 12, "abc", "abcdef"}));
}

TEST(PvsAdapter, CanonicalLayoutSurvivesRenameAndReverse) {
    const ByteVec payload = build_pvs({pvs_record("rock_a", true, 0, 1), pvs_record("tree", false, 0, 2),
                                       pvs_record("rock_b", false, 0, 3)});
    auto run = run_adapter(rewrite_pvs, payload, Rules{{"rock"}, "boulder", false});
    ASSERT_TRUE(run.bytes) << run.bytes.error().text();
    EXPECT_EQ(run.changes.size(), 2u);
    EXPECT_EQ(*run.bytes, build_pvs({pvs_record("boulder_a", true, 0, 1), pvs_record("tree", false, 0, 2),
                                     pvs_record("boulder_b", false, 0, 3)}));
    test::expect_reversible(rewrite_pvs, payload, *run.bytes, Rules{{"boulder"}, "rock", false});
}

TEST(PvsAdapter, EveryTruncationFailsCleanly) {
    const ByteVec payload = build_pvs({pvs_record("ab", true), pvs_record("cdefg", false)});
    test::expect_every_truncation_fails(rewrite_pvs, payload,
                                        {"Truncated binary data", "Table outside payload", "Invalid PVS allocation",
                                         "Invalid PVS padding", "PVS embedded NUL", "Unknown PVS trailer"});
}

}  // namespace
}  // namespace vantrell
