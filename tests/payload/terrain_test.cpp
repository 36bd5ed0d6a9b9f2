#include "payload/terrain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/adapter_run.hpp"
#include "support/terrain_builder.hpp"

namespace vantrell {
namespace {

using test::adapter_error;
using test::run_adapter;
using test::terrain_payload;
using test::terrain_string_offsets;
using test::TerrainPayload;

// Omits the rules so adapter_error's own default applies; these cases fail on layout alone.
std::string error_of(const ByteVec& payload) { return adapter_error(rewrite_terrain, payload); }

const std::vector<std::string> kUris = {"eaid://terrain/grass", "eaid://terrain/rock", "eaid://terrain/sand"};

TEST(TerrainAdapter, RefusesDamagedPayloads) {
    struct Case {
        const char* name;
        ByteVec payload;
        std::string message;
    };
    const auto base = terrain_payload(kUris);
    // Copies the valid base, applies one edit and rebuilds, so each case differs from a valid
    // payload in one respect.
    auto with = [&](auto edit) {
        TerrainPayload t = base;
        edit(t);
        return t.build();
    };
    ByteVec scheme_in_header(16, 0);
    // The scheme starts at byte 8, leaving no room for the head and a pointer table in front of
    // it.
    std::copy_n("eaid://", 7, scheme_in_header.begin() + 8);

    // Short all-zero payloads show the order of checks: 7 bytes are truncated, 8 to 15 bytes fail
    // on the counts, and 16 bytes with no scheme fail on the missing table.
    const std::vector<Case> cases = {
        {"7 bytes", ByteVec(7, 0), "Truncated binary data"},
        {"8 bytes", ByteVec(8, 0), "Terrain count overflow"},
        {"15 bytes", ByteVec(15, 0), "Terrain count overflow"},
        {"no scheme", ByteVec(16, 0), "Terrain URI table missing"},
        {"scheme before the pointer table fits", scheme_in_header, "Terrain table underflow"},
        // The first "eaid://" counts even though a valid table follows.
        {"scheme in the prelude",
         with([](TerrainPayload& t) { std::copy_n("eaid://", 7, t.prelude.begin()); }), "Invalid terrain header"},
        {"pointer table overlaps the head",
         with([](TerrainPayload& t) { t.prelude.clear(); t.first_count = 4; }),
         "Invalid terrain header"},
        // One more pointer than the table holds, and 3 prelude bytes: the table would start at 15.
        {"pointer table one byte into the head",
         with([](TerrainPayload& t) { t.prelude = {0, 0, 0}; ++t.first_count; }), "Invalid terrain header"},
        {"smallest pointer not 0",
         with([](TerrainPayload& t) { t.pointers[0] = t.pointers[1]; t.pointers[1] = t.pointers[2]; }),
         "Terrain URI pointers are not consecutive string boundaries"},
        {"a string skipped", with([](TerrainPayload& t) { t.pointers[1] = 0; }),
         "Terrain URI pointers are not consecutive string boundaries"},
        {"pointer into a string", with([](TerrainPayload& t) { t.pointers[2] += 1; }),
         "Terrain URI pointers are not consecutive string boundaries"},
        {"later string too short", with([](TerrainPayload& t) { t.uris[1] = "eaid:/"; }), "Invalid terrain URI"},
        {"later string of another scheme", with([](TerrainPayload& t) { t.uris[1] = "file://terrain/r"; }),
         "Invalid terrain URI"},
        {"last string unterminated",
         with([](TerrainPayload& t) { t.uris.pop_back(); t.tail = {'e', 'a', 'i', 'd', ':', '/', '/', 'x'}; }),
         "Unterminated string"},
        {"invalid UTF-8", with([](TerrainPayload& t) { t.uris[1][8] = '\xFF'; }),
         "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 8"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.payload), c.message) << c.name;
}

TEST(TerrainAdapter, GrowingUriMovesLaterStringsAndTail) {
    // Pointers repeat and stand out of order; each entry follows its own string.
    TerrainPayload in = terrain_payload(kUris);
    // Offsets of each string's start within the URI table; string 0 starts at 0.
    const auto old_starts = terrain_string_offsets(in.uris);
    in.first_count = 2;
    in.second_count = 2;
    // Five pointers because the table holds first count plus second count plus one entries, here 2
    // + 2 + 1.
    in.pointers = {old_starts[2], old_starts[1], 0, old_starts[1], old_starts[2]};
    const ByteVec payload = in.build();

    auto run = run_adapter(rewrite_terrain, payload, Rules{{"rock"}, "rockbed", false});
    ASSERT_TRUE(run.bytes) << run.bytes.error().text();

    TerrainPayload expected = in;
    expected.uris[1] = "eaid://terrain/rockbed";
    const auto new_starts = terrain_string_offsets(expected.uris);
    // rock to rockbed adds 3 bytes, so only strings after the renamed one shift, each by 3.
    EXPECT_EQ(new_starts[2], old_starts[2] + 3);
    expected.pointers = {new_starts[2], new_starts[1], 0, new_starts[1], new_starts[2]};
    EXPECT_EQ(*run.bytes, expected.build());
    ASSERT_EQ(run.changes.size(), 1u);
    // The Change offset is absolute: the table start plus the old string's offset within the
    // table.
    EXPECT_EQ(run.changes[0], (Change{"terrain_uri", in.table_start() + old_starts[1], kUris[1], expected.uris[1]}));
    test::expect_reversible(rewrite_terrain, payload, *run.bytes, Rules{{"rockbed"}, "rock", false});
}

TEST(TerrainAdapter, RenamesAndCountsTheStringsOfBothPointerTables) {
    // Strings reached only from the second table are renamed like the first's, and the cost
    // counts the pointers of both.
    const TerrainPayload t = terrain_payload({"eaid://terrain/grass"}, {"eaid://terrain/rock", "eaid://rock/b"});
    ASSERT_EQ(t.first_count, 0u);
    ASSERT_EQ(t.second_count, 2u);
    const ByteVec payload = t.build();
    // One string from the first list and two from the second give 3, matching the zero plus two
    // plus one pointer entries.
    EXPECT_EQ(terrain_fields(payload).fields, 3u);

    auto run = run_adapter(rewrite_terrain, payload, Rules{{"rock"}, "granite", false});
    ASSERT_TRUE(run.bytes) << run.bytes.error().text();
    ASSERT_EQ(run.changes.size(), 2u);
    // The second change comes from a string reached only through the second pointer table.
    EXPECT_EQ(run.changes[1].after, "eaid://granite/b");
    test::expect_reversible(rewrite_terrain, payload, *run.bytes, Rules{{"granite"}, "rock", false});
}

TEST(TerrainAdapter, SinglePointerTableAndBareScheme) {
    TerrainPayload t;
    t.pointers = {0};
    t.uris = {"eaid://"};
    const ByteVec payload = t.build();
    // With nothing to rename, even this smallest layout must come back byte for byte.
    auto same = run_adapter(rewrite_terrain, payload, no_match_rules());
    ASSERT_TRUE(same.bytes) << same.bytes.error().text();
    EXPECT_EQ(*same.bytes, payload);

    // Only the strings the pointers reach belong to the table; later bytes are tail.
    t.tail = {'e', 'a', 'i', 'd', ':', '/', '/', 'z', 0};
    auto tail_kept = run_adapter(rewrite_terrain, t.build(), Rules{{"z"}, "q", false});
    ASSERT_TRUE(tail_kept.bytes);
    EXPECT_EQ(*tail_kept.bytes, t.build());
    EXPECT_TRUE(tail_kept.changes.empty());
}

TEST(TerrainAdapter, PointerTableMayStartRightAfterTheHead) {
    // The 16-byte head is the only part the table may not overlap: at 16 exactly it is valid.
    for (const ByteVec& prelude : {ByteVec{}, ByteVec{0, 0, 0, 0}}) {
        TerrainPayload t = terrain_payload(kUris);
        t.prelude = prelude;
        if (!prelude.empty()) ++t.first_count;  // the 4 prelude bytes become a pointer to string 0
        // Each pointer takes 4 bytes; subtracting the whole pointer table from the table start
        // must land exactly on 16, the end of the head.
        ASSERT_EQ(t.table_start() - 4 * (t.first_count + t.second_count + 1), 16u);
        const ByteVec payload = t.build();
        auto run = run_adapter(rewrite_terrain, payload, Rules{{"rock"}, "stone", false});
        ASSERT_TRUE(run.bytes) << run.bytes.error().text();
        EXPECT_EQ(run.changes.size(), 1u);
        test::expect_reversible(rewrite_terrain, payload, *run.bytes, Rules{{"stone"}, "rock", false});
    }
}

TEST(TerrainAdapter, EveryTruncationFailsCleanly) {
    TerrainPayload t = terrain_payload({"eaid://a", "eaid://bb"});
    // With no tail, every cut ends inside the head, the pointers or the strings, so each prefix
    // must hit one of the listed errors.
    t.tail.clear();
    const ByteVec payload = t.build();
    test::expect_every_truncation_fails(
        rewrite_terrain, payload,
        {"Truncated binary data", "Terrain count overflow", "Terrain URI table missing", "Terrain table underflow",
         "Invalid terrain header", "Terrain URI pointers are not consecutive string boundaries",
         "Unterminated string", "Invalid terrain URI"});
}

}  // namespace
}  // namespace vantrell
