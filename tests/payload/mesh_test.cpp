/*
 * Tests rewrite_mesh on mesh payloads in the legacy layout and in versions 5 and 6, with inputs
 * built from a MeshSpec by the test builder. A passing rewrite is compared byte for byte with the
 * mesh built from the renamed spec, and its recorded changes and coverage are checked. It must
 * also rewrite to itself under no_match_rules. Malformed inputs are made by editing the spec or
 * the built bytes and are matched on the first message of the error chain, and every truncated
 * prefix must fail with one of kMeshMessages.
 */
#include "payload/geometry/mesh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/mesh_builder.hpp"

namespace vantrell {
namespace {

using test::build_mesh;
using test::kLegacyMesh;
using test::kMeshV5;
using test::kMeshV6;
using test::mesh_header_size;
using test::mesh_word;
using test::MeshSpec;
using test::set_mesh_word;
using test::vertex_uri_offset;

// The first error messages the truncation test accepts; a prefix failing with any other text fails
// that test.
const std::set<std::string> kMeshMessages = {
    "Truncated binary data",   "Mesh section outside data",
    "Unordered mesh sections", "Invalid mesh buffer URI",
    "Mesh URI count or section length mismatch", "32-bit offset overflow",
    "Unknown legacy submesh layout", "Too many legacy mesh streams",
    "Legacy mesh stream is not a VB string boundary", "String outside data",
    "Unterminated string",     "Invalid UTF-8 string",
    "Table overflow",          "Table outside payload",
};

// Two submeshes in the legacy layout: one streams both vertex buffers, one only the second.
MeshSpec sample_mesh(std::uint32_t version) {
    MeshSpec spec;
    spec.version = version;
    spec.vertex_uris = {"eaid://vb0/abcdefghijkl", "eaid://vb1"};
    spec.index_uris = {"eaid://ib0"};
    spec.material_uris = {"mat0/mnopqrstuvwx"};
    // Only the legacy sample has submesh records; vertex_uri_offset places each stream at the
    // start of a vertex URI, the only offsets the legacy checks accept.
    if (version == kLegacyMesh) {
        spec.submeshes = {{{0, vertex_uri_offset(spec, 1)}}, {{vertex_uri_offset(spec, 1)}}};
    } else {
        // Looks like a legacy record with 9 streams: the newer layouts must not read it as one.
        spec.lead_in = {9, 0, 0, 0, 0x51, 0x52, 0x53, 0x54};
        // Six tail bytes let point_sections aim word 15 at the tail's end, which is the end of the
        // payload.
        spec.tail = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76};
    }
    return spec;
}

// Words 10, 11, 13 and 15: one before the tail, one at its start, one inside it, one at its end.
void point_sections(ByteVec& mesh, std::uint64_t tail_size) {
    // Word 8 holds the tail offset, so the relocation test can expect words 11, 13 and 15 to move
    // with it and word 10, fixed at 2, to stay.
    const std::uint32_t tail = mesh_word(mesh, 8);
    set_mesh_word(mesh, 10, 2);
    set_mesh_word(mesh, 11, tail);
    set_mesh_word(mesh, 13, tail + 3);
    set_mesh_word(mesh, 15, tail + static_cast<std::uint32_t>(tail_size));
}

// Legacy meshes are returned as built; only versions 5 and 6 get their section words pointed.
ByteVec build_pointed(const MeshSpec& spec) {
    ByteVec mesh = build_mesh(spec);
    if (spec.version != kLegacyMesh) point_sections(mesh, spec.tail.size());
    return mesh;
}

// Rewriting under the no-match rules is a pure parse: the output must be the input.
void expect_reparses(const ByteVec& mesh, std::uint32_t version) {
    // A fresh context with rules that match nothing: any difference in the output or any recorded
    // change means the parse and rewrite lost or altered bytes.
    AdapterContext ctx(no_match_rules());
    auto again = rewrite_mesh(mesh, version, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, mesh);
    EXPECT_TRUE(ctx.changes.empty());
}

// A rename and the expected signed shift of words 6, 7 and 8. Only sections after the renamed
// string move: "abcdefghijkl" to "xy" drops 10 bytes inside the first vertex URI, so words 6, 7
// and 8 each fall by 10, while a material rename moves only word 8.
struct RelocationCase {
    const char* name;
    std::string source;
    std::string target;
    std::int64_t index_move;     // word 6
    std::int64_t material_move;  // word 7
    std::int64_t tail_move;      // word 8 and the relocated words at or behind the tail
};

const RelocationCase kRelocationCases[] = {
    {"vertex_uri_4_longer", "vb0", "vb0_new", 4, 4, 4},
    {"vertex_uri_10_shorter", "abcdefghijkl", "xy", -10, -10, -10},
    {"index_uri_4_longer", "ib0", "ib0_new", 0, 4, 4},
    {"material_uri_10_shorter", "mnopqrstuvwx", "mn", 0, 0, -10},
};

std::vector<std::string> renamed(const Rules& rules, const std::vector<std::string>& strings) {
    std::vector<std::string> out;
    for (const std::string& s : strings) out.push_back(rules.apply(s));
    return out;
}

TEST(Mesh, RenamesAndRelocatesInEveryLayout) {
    for (std::uint32_t version : {kLegacyMesh, kMeshV5, kMeshV6}) {
        for (const RelocationCase& c : kRelocationCases) {
            SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
            const MeshSpec spec = sample_mesh(version);
            const ByteVec input = build_pointed(spec);
            const Rules rules{{c.source}, c.target, false};
            AdapterContext ctx(rules);
            auto out = rewrite_mesh(input, version, ctx);
            ASSERT_TRUE(out) << out.error().text();

            // Input word plus the signed move, cut back to 32 bits: a word of 100 with a move of
            // -10 expects 90.
            const auto moved = [&](std::size_t word, std::int64_t by) {
                return static_cast<std::uint32_t>(mesh_word(input, word) + by);
            };
            // Word 5 lies before every renamed string, so no case moves it.
            EXPECT_EQ(mesh_word(*out, 5), mesh_word(input, 5));
            EXPECT_EQ(mesh_word(*out, 6), moved(6, c.index_move));
            EXPECT_EQ(mesh_word(*out, 7), moved(7, c.material_move));
            EXPECT_EQ(mesh_word(*out, 8), moved(8, c.tail_move));
            if (version != kLegacyMesh) {
                EXPECT_EQ(mesh_word(*out, 10), mesh_word(input, 10));  // before the tail
                for (std::size_t w : {11, 13, 15}) EXPECT_EQ(mesh_word(*out, w), moved(w, c.tail_move)) << w;
            }

            // The whole output is the mesh built from the renamed strings, submesh streams
            // following the vertex buffer URIs they point at.
            MeshSpec expected = spec;
            expected.vertex_uris = renamed(rules, spec.vertex_uris);
            expected.index_uris = renamed(rules, spec.index_uris);
            expected.material_uris = renamed(rules, spec.material_uris);
            // Legacy streams are rebuilt from the renamed URIs, so a longer or shorter first
            // vertex URI shifts the second stream offset with it.
            if (version == kLegacyMesh) {
                expected.submeshes = {{{0, vertex_uri_offset(expected, 1)}}, {{vertex_uri_offset(expected, 1)}}};
            }
            EXPECT_EQ(*out, build_pointed(expected));

            // Each source string occurs once in the sample, so each case records exactly one
            // change.
            ASSERT_EQ(ctx.changes.size(), 1u);
            // The output must itself be a valid mesh of the same version.
            expect_reparses(*out, version);
        }
    }
}

TEST(Mesh, RecordsChangesInPoolOrderAtInputPositions) {
    MeshSpec spec;
    spec.version = kMeshV6;
    spec.vertex_uris = {"eaid://a/hull", "eaid://b/keep"};
    spec.index_uris = {"eaid://hull"};
    spec.material_uris = {"hull", ""};
    spec.lead_in = {1, 2, 3};
    const ByteVec input = build_mesh(spec);
    const Rules rules{{"hull"}, "deck", false};
    AdapterContext ctx(rules);
    auto out = rewrite_mesh(input, kMeshV6, ctx);
    ASSERT_TRUE(out) << out.error().text();

    // Positions are absolute input offsets, and three lead-in bytes follow the header. Each vertex
    // URI is 13 bytes plus its NUL, so the index pool starts 28 bytes later, and the 11-byte index
    // URI plus NUL puts the materials 12 bytes after that.
    const std::uint64_t vb = mesh_header_size(kMeshV6) + 3;
    const std::uint64_t ib = vb + 14 + 14;
    const std::uint64_t mat = ib + 12;
    const std::vector<Change> expected = {
        {"vertex_buffer_uri", vb, "eaid://a/hull", "eaid://a/deck"},
        {"index_buffer_uri", ib, "eaid://hull", "eaid://deck"},
        {"material_binding_uri", mat, "hull", "deck"},
    };
    EXPECT_EQ(ctx.changes, expected);
    // Every string is covered, the unchanged ones and the empty one included.
    const std::vector<ByteRange> coverage = {{vb, vb + 13}, {vb + 14, vb + 27}, {ib, ib + 11},
                                             {mat, mat + 4}, {mat + 5, mat + 5}};
    // Coverage ranges exclude the NUL: "hull" spans mat to mat + 4, and the empty material after
    // that NUL is the empty range at mat + 5.
    EXPECT_EQ(ctx.coverage, coverage);
}

// One malformed payload: edit_spec changes the sample before it is built, edit_bytes damages the
// built bytes, and message is the expected first entry of the error chain.
struct ErrorCase {
    const char* name;
    std::uint32_t version;
    std::function<void(MeshSpec&)> edit_spec;
    std::function<void(ByteVec&)> edit_bytes;
    std::string message;
};

void none(MeshSpec&) {}
void untouched(ByteVec&) {}

// Section words count from the end of the header, so this is the largest in-bounds value and room
// + 1 lies one byte past the data.
std::uint32_t room(const ByteVec& mesh, std::uint32_t version) {
    return static_cast<std::uint32_t>(mesh.size() - mesh_header_size(version));
}

const std::vector<ErrorCase>& error_cases() {
    // Each case damages one field of a freshly built sample. A URI count one below the sample
    // fails as a length mismatch. A legacy stream offset equal to the vertex pool's length is
    // refused like one inside a URI, because only string starts are boundaries.
    static const std::vector<ErrorCase> cases = {
        {"legacy_header_short", kLegacyMesh, none, [](ByteVec& m) { m.resize(35); }, "Truncated binary data"},
        {"v5_header_short", kMeshV5, none, [](ByteVec& m) { m.resize(75); }, "Truncated binary data"},
        {"vertex_pool_outside", kMeshV5, none,
         [](ByteVec& m) { set_mesh_word(m, 5, room(m, kMeshV5) + 1); }, "Mesh section outside data"},
        {"tail_outside", kLegacyMesh, none,
         [](ByteVec& m) { set_mesh_word(m, 8, room(m, kLegacyMesh) + 1); }, "Mesh section outside data"},
        {"word_15_outside", kMeshV6, none,
         [](ByteVec& m) { set_mesh_word(m, 15, room(m, kMeshV6) + 1); }, "Mesh section outside data"},
        // Out of bounds is checked before order.
        {"outside_before_unordered", kMeshV5, none,
         [](ByteVec& m) {
             // Setting word 6 to the tail offset puts it past word 7, an order fault on its own;
             // word 13 past the data must be reported instead.
             set_mesh_word(m, 6, mesh_word(m, 8));
             set_mesh_word(m, 13, room(m, kMeshV5) + 1);
         },
         "Mesh section outside data"},
        {"pools_unordered", kLegacyMesh, none, [](ByteVec& m) { set_mesh_word(m, 7, mesh_word(m, 6) - 1); },
         "Unordered mesh sections"},
        {"words_10_11_unordered", kMeshV5, none,
         [](ByteVec& m) {
             // Words 10 and 11 decreasing from 5 to 4 is the only fault here.
             set_mesh_word(m, 10, 5);
             set_mesh_word(m, 11, 4);
         },
         "Unordered mesh sections"},
        {"vertex_uri_short", kMeshV5, [](MeshSpec& s) { s.vertex_uris[1] = "eaid:/"; }, untouched,
         "Invalid mesh buffer URI"},
        {"index_uri_wrong_scheme", kMeshV6, [](MeshSpec& s) { s.index_uris[0] = "file://ib0"; }, untouched,
         "Invalid mesh buffer URI"},
        {"vertex_count_low", kMeshV5, none, [](ByteVec& m) { set_mesh_word(m, 1, 1); },
         "Mesh URI count or section length mismatch"},
        {"material_count_zero_pool_not_empty", kMeshV5, none, [](ByteVec& m) { set_mesh_word(m, 3, 0); },
         "Mesh URI count or section length mismatch"},
        // A string may not run on into the next pool.
        {"vertex_count_high", kMeshV5, none, [](ByteVec& m) { set_mesh_word(m, 1, 3); }, "Unterminated string"},
        {"vertex_pool_cuts_terminator", kLegacyMesh, none,
         [](ByteVec& m) { set_mesh_word(m, 6, mesh_word(m, 6) - 1); }, "Unterminated string"},
        {"material_uri_not_utf8", kMeshV5, [](MeshSpec& s) { s.material_uris[0] = "mat\xFF"; }, untouched,
         "Invalid UTF-8 string"},
        {"legacy_records_short_of_pools", kLegacyMesh, none, [](ByteVec& m) { set_mesh_word(m, 0, 1); },
         "Unknown legacy submesh layout"},
        {"legacy_records_outside", kLegacyMesh, none, [](ByteVec& m) { set_mesh_word(m, 0, 0x01000000); },
         "Table outside payload"},
        // The submesh layout is only checked once the pools were rebuilt.
        {"pools_fail_before_records", kLegacyMesh, [](MeshSpec& s) { s.vertex_uris[0] = "vb0"; },
         [](ByteVec& m) { set_mesh_word(m, 0, 1); }, "Invalid mesh buffer URI"},
        {"legacy_nine_streams", kLegacyMesh, none, [](ByteVec& m) { store_u32(m.data() + 36 + 88, 9); },
         "Too many legacy mesh streams"},
        {"legacy_stream_mid_string", kLegacyMesh, none,
         [](ByteVec& m) { store_u32(m.data() + 36 + 88 + 56, 1); },
         "Legacy mesh stream is not a VB string boundary"},
        {"legacy_stream_past_pool", kLegacyMesh, none,
         [](ByteVec& m) { store_u32(m.data() + 36 + 56 + 4, mesh_word(m, 6) - mesh_word(m, 5)); },
         "Legacy mesh stream is not a VB string boundary"},
    };
    return cases;
}

TEST(Mesh, RefusesMalformedPayloads) {
    for (const ErrorCase& c : error_cases()) {
        SCOPED_TRACE(c.name);
        MeshSpec spec = sample_mesh(c.version);
        // The spec edit precedes building, so byte edits hit a payload that is already built and,
        // outside legacy, already pointed.
        c.edit_spec(spec);
        ByteVec mesh = build_pointed(spec);
        c.edit_bytes(mesh);
        AdapterContext ctx(no_match_rules());
        auto out = rewrite_mesh(mesh, c.version, ctx);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().chain().front(), c.message);
    }
}

TEST(Mesh, AcceptsEmptyPoolsAndUnprefixedMaterialUris) {
    // A version 5 mesh with no vertex or index URIs and material names lacking any scheme, one of
    // them empty, must still rewrite to itself.
    MeshSpec spec;
    spec.version = kMeshV5;
    spec.material_uris = {"plain name", ""};
    const ByteVec mesh = build_mesh(spec);
    expect_reparses(mesh, kMeshV5);
    // "eaid://" alone is a complete buffer URI.
    spec.vertex_uris = {"eaid://"};
    expect_reparses(build_mesh(spec), kMeshV5);
}

TEST(Mesh, EveryTruncationFailsWithAMeshMessage) {
    for (std::uint32_t version : {kLegacyMesh, kMeshV5}) {
        SCOPED_TRACE(version);
        // The last section word points at the end, so no shorter payload can still be valid.
        const ByteVec mesh = build_pointed(sample_mesh(version));
        // Every length from zero to one short of the payload is tried, each in a fresh context.
        for (std::size_t n = 0; n < mesh.size(); ++n) {
            AdapterContext ctx(no_match_rules());
            auto out = rewrite_mesh(Bytes(mesh).first(n), version, ctx);
            ASSERT_FALSE(out) << n;
            // An error outside kMeshMessages fails the test, printing the length and full text.
            EXPECT_TRUE(kMeshMessages.contains(out.error().chain().front())) << n << ": " << out.error().text();
        }
    }
}

}  // namespace
}  // namespace vantrell
