// A whole conversion of an archive holding one resource of every payload kind: each payload is
// renamed by its own adapter, the new archive holds exactly what the adapter gives, hashes follow
// the new bytes, and the report carries each adapter's label and change records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/md5.hpp"
#include "base/utf8.hpp"
#include "engine/pipeline.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "payload/dispatch.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/emb_builder.hpp"
#include "support/material_builder.hpp"
#include "support/mesh_builder.hpp"
#include "support/model_builder.hpp"
#include "support/pkg_builder.hpp"
#include "support/pvs_builder.hpp"
#include "support/srv_builder.hpp"
#include "support/terrain_builder.hpp"

namespace vantrell {

// Failures show a change record as text rather than as raw bytes.
void PrintTo(const Change& c, std::ostream* os) {
    *os << c.field << " @" << c.original_offset << " \"" << c.before << "\" -> \"" << c.after << "\"";
}

namespace test {
namespace {

const Rules kRules = make_rules({"rock"}, "granite");

// One resource of the archive and what its conversion must report.
struct Resource {
    EntrySpec entry;
    std::vector<std::string> formats;  // adapter label of each changed fragment; none when only the name changes
    Change first_change;               // worked out by hand from the builder's layout
};

Change change(std::string field, std::uint64_t at, std::string before) {
    std::string after = kRules.apply(before);
    return {std::move(field), at, std::move(before), std::move(after)};
}

Resource pkg_resource() {
    PkgBuilder b;
    const std::size_t names = b.add_string_pool({"name", "rock_tree", "size"});
    const std::size_t values = b.add_value_pool(1, 4);
    const std::uint64_t leaf = b.add_inline("rock");
    const std::uint64_t root = b.add_object({{b.string_ref(names, 0), b.string_ref(names, 1)},
                                             {b.string_ref(names, 1), PkgBuilder::node_ref(leaf)},
                                             {b.string_ref(names, 2), PkgBuilder::pool_ref(values, 0)}},
                                            1);
    b.set_root(PkgBuilder::node_ref(root));
    // Routed by its magic, whatever the resource type.
    return {entry("props/rock.pkg", "PkgDataRes", 1, {fragment("DATA", b.build(), kZstd)}), {"PKG"},
            change("pkg_pool_0", b.record_position(names, 1) + 1, "rock_tree")};
}

Resource terrain_resource() {
    const TerrainPayload t =
        terrain_payload({"eaid://terrain/rock_a", "eaid://terrain/plain", "eaid://terrain/rock_b"});
    // Only the first fragment is a URI table; a later one is routed by its own magic.
    PkgBuilder layers;
    const std::size_t pool = layers.add_string_pool({"rock_grass"});
    layers.set_root(PkgBuilder::node_ref(layers.add_array({layers.string_ref(pool, 0)})));
    return {entry("terrain/main", "TerrainRes", 0x10000,
                  {fragment("DATA", t.build(), kZlib), fragment("LAYR", layers.build(), kZstd)}),
            {"Terrain", "PKG"}, change("terrain_uri", t.table_start(), "eaid://terrain/rock_a")};
}

Resource emb_resource() {
    EmbPayload e;
    e.bindings = {{"rock_bind", 0}, {"moss_bind", 1}};
    e.targets = {"eaid://materials/rock", "eaid://materials/moss"};
    return {entry("bindings/rock", "GfxMatBindRes", 3, {fragment("DATA", e.build())}), {"EMB"},
            change("binding_id", emb_id_pointer_at(2), "rock_bind")};  // the ID pool follows two bindings
}

Resource pvs_resource() {
    const ByteVec pvs = build_pvs({pvs_record("rock_01", true), pvs_record("tree", false, 0, 0xE0)});
    return {entry("vis/rock", "PVSObjIDRes", 1, {fragment("DATA", pvs, kZstd)}), {"PVS"},
            change("visibility_object", 4 + 8, "rock_01")};  // count, then the first record's A and U
}

// Version 1 derives its sections from the table, version 2 stores them and mirrors the URIs.
Resource material_resource(std::uint32_t version) {
    MaterialSpec m;
    m.shader = "eaid://shaders/rock_lit";
    m.names = {"rock_albedo", "tint"};
    m.uris = {"eaid://textures/rock_a.tex"};
    m.params = {{.kind = 2, .name = 0, .uri = 0}, {.kind = 1, .name = 1, .value_offset = 0, .value_size = 4}};
    m.values.assign(4, 0xB7);
    m.preamble = {0xC1, 0xC2};
    m.tail = {0xEE};
    // Version 1: count, two 16-byte entries, the value area. Version 2: its table and preamble.
    const std::uint64_t shader = version == 1 ? 4 + 16 * 2 + m.values.size() : material_v2_base(2) + m.preamble.size();
    return {entry(version == 1 ? "materials/rock_old" : "materials/rock", "GfxMaterialRes", version,
                  {fragment("DATA", build_material(m, version), version == 1 ? kZstd : kZlib)}),
            {"Material"}, change("shader_uri", shader, m.shader)};
}

Resource mesh_resource() {
    MeshSpec with_names;
    with_names.vertex_uris = {"eaid://vb/rock_hull", "eaid://vb/deck"};
    with_names.index_uris = {"eaid://ib/rock_hull"};
    with_names.material_uris = {"mat/rock"};
    with_names.lead_in = {0x51, 0x52, 0x53};
    with_names.tail = {0x71, 0x72};
    MeshSpec without = with_names;
    without.vertex_uris = {"eaid://vb/deck"};
    without.index_uris = {"eaid://ib/deck"};
    without.material_uris = {};
    // The second fragment has no source: it is kept while the resource's hash covers it.
    return {entry("meshes/rock_hull", "GfxMeshRes", kMeshV5,
                  {fragment("DATA", build_mesh(with_names), kZlib), fragment("LOD1", build_mesh(without), kZstd)}),
            {"Mesh"}, change("vertex_buffer_uri", mesh_header_size(kMeshV5) + 3, "eaid://vb/rock_hull")};
}

Resource legacy_mesh_resource() {
    MeshSpec m;
    m.version = kLegacyMesh;
    m.vertex_uris = {"eaid://vb/crate", "eaid://vb/rock"};
    m.index_uris = {"eaid://ib/crate"};
    m.submeshes = {{{0, vertex_uri_offset(m, 1)}}};
    const std::uint64_t second_vb = mesh_header_size(kLegacyMesh) + 88 + vertex_uri_offset(m, 1);
    return {entry("meshes/rock_crate", "GfxMeshRes", kLegacyMesh, {fragment("DATA", build_mesh(m))}), {"Mesh"},
            change("vertex_buffer_uri", second_vb, "eaid://vb/rock")};
}

Resource model_resource() {
    ModelSpec m;
    m.lod_count = 1;
    m.nodes = {{0, kNoParentNode}, {1, 0}};
    m.bones = {1};
    m.mesh_uris = {"eaid://meshes/rock_hull"};
    m.names = {"root", "rock_arm"};
    const std::uint64_t uris = model_node_table(m) + 120 * 2 + 2 * 1;  // nodes, then one bone
    return {entry("models/rock", "GfxModelRes", 0x20001, {fragment("DATA", build_model(m), kZstd)}), {"Model"},
            change("mesh_uri", uris, "eaid://meshes/rock_hull")};
}

Resource proxy_resource() {
    ModelSpec m;
    m.proxy = true;
    m.nodes = {{0, kNoParentNode}};
    m.bones = {0, 0};
    m.names = {"rock_proxy"};
    const std::uint64_t names = model_node_table(m) + 120 + 2 * 2;
    return {entry("models/rock_proxy", "ModelProxyRes", 2, {fragment("DATA", build_model(m))}), {"Model proxy"},
            change("model_node_name", names, "rock_proxy")};
}

Resource bxml_resource() {
    const ByteVec doc = build_bxml(bxml_element("rock_scene", {{"model", "eaid://models/rock"}, {"lod", "2"}},
                                                {bxml_text_node("a rock pile")}));
    // Routed by its magic; the element name follows the magic and the record's 6-byte head.
    return {entry("scenes/rock", "SceneDataRes", 1, {fragment("DATA", doc, kZlib)}), {"BXML"},
            change("element_name", 5 + 6, "rock_scene")};
}

Resource srv_resource() {
    return {entry("views/rock_srv", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://textures/rock_d"))}),
            {"SRV"}, change("resource_uri", 24, "eaid://textures/rock_d")};
}

// Only the identifier holds the source. Its stored hash is not the MD5 of its payload, so a
// recomputed hash would show.
Resource renamed_only_resource() {
    Resource r{entry("views/rock_plain", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://plain"), kZlib)}),
               {}, {}};
    r.entry.hash = Md5Digest{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                             0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    return r;
}

std::string stored_hash(Bytes file, const ErpEntry& e) {
    return to_hex(file.subspan(e.entry_start + e.hash_offset, kErpHashSize));
}

Bytes packed_bytes(Bytes file, const ErpFragment& f) { return file.subspan(f.start, f.end - f.start); }

std::vector<Resource> every_kind() {
    return {pkg_resource(),       terrain_resource(),   emb_resource(),  pvs_resource(),
            material_resource(1), material_resource(2), mesh_resource(), legacy_mesh_resource(),
            model_resource(),     proxy_resource(),     bxml_resource(), srv_resource(),
            renamed_only_resource()};
}

ByteVec archive_of(const std::vector<Resource>& table) {
    ArchiveSpec spec;
    for (const Resource& r : table) spec.entries.push_back(r.entry);
    return build_archive(spec).bytes;
}

using AdaptersConversionTest = ConversionTest;

TEST_F(AdaptersConversionTest, EveryPayloadKindIsRenamedVerifiedAndReported) {
    const std::vector<Resource> table = every_kind();
    const ByteVec input = archive_of(table);

    auto outcome = convert(input, kRules);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Report& report = outcome->report;
    for (const Issue& issue : report.issues) ADD_FAILURE() << issue.resource << ": " << issue.message;
    ASSERT_EQ(report.status, kStatusReadyToSave);
    EXPECT_EQ(report.verification, kVerificationPassed);
    ASSERT_TRUE(outcome->prepared);
    const ByteVec output = output_bytes(*outcome);
    auto before = parse_archive(input);
    auto after = parse_archive(output);
    ASSERT_TRUE(before && after) << (after ? "" : after.error().text());
    ASSERT_EQ(after->entries.size(), table.size());
    // Every resource is renamed, changed or both, so each has a report, in archive order.
    ASSERT_EQ(report.resources.size(), table.size());

    std::uint64_t modified = 0;
    std::uint64_t changes = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Resource& r = table[i];
        SCOPED_TRACE(r.entry.identifier);
        const ErpEntry& in = before->entries[i];
        const ErpEntry& out = after->entries[i];
        const ResourceReport& rr = report.resources[i];
        EXPECT_EQ(rr.index, i);
        EXPECT_EQ(out.identifier, kRules.apply(in.identifier));
        EXPECT_EQ(rr.after, out.identifier);
        EXPECT_EQ(out.type_name, in.type_name);
        EXPECT_EQ(out.type_version, in.type_version);
        ASSERT_EQ(out.fragments.size(), in.fragments.size());

        Md5 digest;
        std::size_t reported = 0;
        for (std::size_t k = 0; k < in.fragments.size(); ++k) {
            SCOPED_TRACE("fragment " + std::to_string(k));
            const ErpFragment& fin = in.fragments[k];
            const ErpFragment& fout = out.fragments[k];
            auto old_payload = decode_fragment(input, fin);
            auto new_payload = decode_fragment(output, fout);
            ASSERT_TRUE(old_payload && new_payload);
            EXPECT_EQ(fout.codec, fin.codec);
            EXPECT_EQ(fout.tag, fin.tag);
            EXPECT_FALSE(kRules.contains_any_source(*new_payload));
            const Status valid = validate_payload(*new_payload, out.type_name, out.type_version, k);
            EXPECT_TRUE(valid) << valid.error().text();
            digest.update(*new_payload);

            if (!kRules.contains_any_source(*old_payload)) {
                // Untouched fragments are copied packed, byte for byte.
                EXPECT_TRUE(std::ranges::equal(packed_bytes(output, fout), packed_bytes(input, fin)));
                continue;
            }
            auto expected = rewrite_payload(*old_payload, in.type_name, in.type_version, k, kRules);
            ASSERT_TRUE(expected) << expected.error().text();
            EXPECT_EQ(*new_payload, expected->bytes);

            ASSERT_LT(reported, rr.fragments.size());
            ASSERT_LT(reported, r.formats.size());
            EXPECT_EQ(expected->format, r.formats[reported]);
            const FragmentReport& f = rr.fragments[reported++];
            EXPECT_EQ(f.index, k);
            EXPECT_EQ(f.name, tag_text(fin.tag));
            EXPECT_EQ(f.format, expected->format);
            EXPECT_EQ(f.compression, fin.codec);
            EXPECT_EQ(f.original_offset, fin.start);
            EXPECT_EQ(f.output_offset, fout.start);
            EXPECT_EQ(f.original_decoded_bytes, old_payload->size());
            EXPECT_EQ(f.output_decoded_bytes, new_payload->size());
            EXPECT_EQ(f.original_packed_bytes, fin.end - fin.start);
            EXPECT_EQ(f.output_packed_bytes, fout.end - fout.start);
            EXPECT_EQ(f.changes, expected->changes);
            // Each record points at its old text in the payload as read.
            for (const Change& c : f.changes) {
                EXPECT_EQ(as_text(*old_payload).substr(c.original_offset, c.before.size()), c.before) << c.field;
                EXPECT_EQ(c.after, kRules.apply(c.before)) << c.field;
            }
            changes += f.changes.size();
        }
        EXPECT_EQ(reported, rr.fragments.size());
        EXPECT_EQ(reported, r.formats.size());

        EXPECT_EQ(rr.old_hash, stored_hash(input, in));
        EXPECT_EQ(rr.new_hash, stored_hash(output, out));
        if (r.formats.empty()) {
            EXPECT_TRUE(rr.fragments.empty());
            EXPECT_EQ(rr.new_hash, rr.old_hash);
        } else {
            ++modified;
            EXPECT_EQ(rr.new_hash, to_hex(digest.finish()));
            ASSERT_FALSE(rr.fragments.empty());
            ASSERT_FALSE(rr.fragments[0].changes.empty());
            EXPECT_EQ(rr.fragments[0].changes[0], r.first_change);
        }
    }
    EXPECT_EQ(report.renamed_resources, table.size() - 1);  // all but terrain/main
    EXPECT_EQ(report.modified_payload_resources, modified);
    EXPECT_EQ(report.string_changes, changes);
}

// Resources are analysed in parallel; the archive and the report must not show it.
TEST_F(AdaptersConversionTest, OutputDoesNotDependOnTheWorkerCount) {
    const ByteVec input = archive_of(every_kind());
    auto one = convert(input, kRules, {}, 1);
    auto many = convert(input, kRules, {}, 4);
    ASSERT_TRUE(one && many);
    ASSERT_EQ(one->report.status, kStatusReadyToSave);
    ASSERT_EQ(many->report.status, kStatusReadyToSave);
    EXPECT_EQ(output_bytes(*many), output_bytes(*one));
    EXPECT_EQ(many->report.resources, one->report.resources);
}

}  // namespace
}  // namespace test
}  // namespace vantrell
