/*
 * Builds one sample resource per payload kind with the payload builders, so the offset of each
 * source text is known. Each resource is paired with the adapter labels and the first change its
 * conversion must report. Each expected Change takes its replacement text from
 * payload_kinds_rules, so expectations and conversion share one rule set. every_payload_kind
 * gathers the resources, and payload_kinds_archive packs only their entries into one archive.
 */
#include "support/payload_kinds.hpp"

#include "base/md5.hpp"
#include "support/bxml_builder.hpp"
#include "support/emb_builder.hpp"
#include "support/material_builder.hpp"
#include "support/mesh_builder.hpp"
#include "support/model_builder.hpp"
#include "support/pkg_builder.hpp"
#include "support/pvs_builder.hpp"
#include "support/srv_builder.hpp"
#include "support/terrain_builder.hpp"

namespace vantrell::test {

namespace {

// The after text is derived rather than written out. Under the shared rules, "rock_tree" becomes
// "granite_tree".
Change change(std::string field, std::uint64_t at, std::string before) {
    std::string after = payload_kinds_rules().apply(before);
    return {std::move(field), at, std::move(before), std::move(after)};
}

PayloadKindResource pkg_resource() {
    PkgBuilder b;
    // The pool's records start at offsets 0, 6 and 17 of its record area, each being a length
    // byte, the text and a NUL. record_position adds the pool's 8-byte head, so the +1 below skips
    // the length byte to land on "rock_tree".
    const std::size_t names = b.add_string_pool({"name", "rock_tree", "size"});
    const std::size_t values = b.add_value_pool(1, 4);
    const std::uint64_t leaf = b.add_inline("rock");
    // This is a version 1 object, so each entry also carries a key hash. The second entry's key is
    // the same "rock_tree" record that serves as the first entry's value.
    const std::uint64_t root = b.add_object({{b.string_ref(names, 0), b.string_ref(names, 1)},
                                             {b.string_ref(names, 1), PkgBuilder::node_ref(leaf)},
                                             {b.string_ref(names, 2), PkgBuilder::pool_ref(values, 0)}},
                                            1);
    b.set_root(PkgBuilder::node_ref(root));
    // Routed by its magic, whatever the resource type.
    return {entry("props/rock.pkg", "PkgDataRes", 1, {fragment("DATA", b.build(), kZstd)}), {"PKG"},
            change("pkg_pool_0", b.record_position(names, 1) + 1, "rock_tree")};
}

PayloadKindResource terrain_resource() {
    const TerrainPayload t =
        terrain_payload({"eaid://terrain/rock_a", "eaid://terrain/plain", "eaid://terrain/rock_b"});
    // Only the first fragment is a URI table; a later one is routed by its own magic.
    PkgBuilder layers;
    // The layer pool's "rock_grass" makes the second fragment change too, which is why two format
    // labels are expected.
    const std::size_t pool = layers.add_string_pool({"rock_grass"});
    layers.set_root(PkgBuilder::node_ref(layers.add_array({layers.string_ref(pool, 0)})));
    return {entry("terrain/main", "TerrainRes", 0x10000,
                  {fragment("DATA", t.build(), kZlib), fragment("LAYR", layers.build(), kZstd)}),
            {"Terrain", "PKG"}, change("terrain_uri", t.table_start(), "eaid://terrain/rock_a")};
}

PayloadKindResource emb_resource() {
    EmbPayload e;
    e.bindings = {{"rock_bind", 0}, {"moss_bind", 1}};
    e.targets = {"eaid://materials/rock", "eaid://materials/moss"};
    return {entry("bindings/rock", "GfxMatBindRes", 3, {fragment("DATA", e.build())}), {"EMB"},
            change("binding_id", emb_id_pointer_at(2), "rock_bind")};  // the ID pool follows two bindings
}

PayloadKindResource pvs_resource() {
    const ByteVec pvs = build_pvs({pvs_record("rock_01", true), pvs_record("tree", false, 0, 0xE0)});
    return {entry("vis/rock", "PVSObjIDRes", 1, {fragment("DATA", pvs, kZstd)}), {"PVS"},
            change("visibility_object", 4 + 8, "rock_01")};  // count, then the first record's A and U
}

// Version 1 derives its sections from the table, version 2 stores them and mirrors the URIs.
PayloadKindResource material_resource(std::uint32_t version) {
    MaterialSpec m;
    m.shader = "eaid://shaders/rock_lit";
    m.names = {"rock_albedo", "tint"};
    m.uris = {"eaid://textures/rock_a.tex"};
    // The URI parameter comes first with kind 2, so it is written with a URI length and offset.
    // The value parameter owns the four value bytes at 0.
    m.params = {{.kind = 2, .name = 0, .uri = 0}, {.kind = 1, .name = 1, .value_offset = 0, .value_size = 4}};
    m.values.assign(4, 0xB7);
    m.preamble = {0xC1, 0xC2};
    m.tail = {0xEE};
    // Version 1: count, two 16-byte entries, the value area. Version 2: its table and preamble.
    const std::uint64_t shader = version == 1 ? 4 + 16 * 2 + m.values.size() : material_v2_base(2) + m.preamble.size();
    // With these inputs the shader starts at 4 + 2 × 16 + 4 = 40 in version 1, and at 32 + 2 × 36
    // + 2 = 106 in version 2. In both versions it is the first text holding the source.
    return {entry(version == 1 ? "materials/rock_old" : "materials/rock", "GfxMaterialRes", version,
                  {fragment("DATA", build_material(m, version), version == 1 ? kZstd : kZlib)}),
            {"Material"}, change("shader_uri", shader, m.shader)};
}

PayloadKindResource mesh_resource() {
    MeshSpec with_names;
    with_names.vertex_uris = {"eaid://vb/rock_hull", "eaid://vb/deck"};
    with_names.index_uris = {"eaid://ib/rock_hull"};
    with_names.material_uris = {"mat/rock"};
    with_names.lead_in = {0x51, 0x52, 0x53};
    with_names.tail = {0x71, 0x72};
    // The copy keeps the lead-in and tail but replaces every URI list, so none of its strings
    // holds the source.
    MeshSpec without = with_names;
    without.vertex_uris = {"eaid://vb/deck"};
    without.index_uris = {"eaid://ib/deck"};
    without.material_uris = {};
    // The second fragment has no source: it is kept while the resource's hash covers it.
    return {entry("meshes/rock_hull", "GfxMeshRes", kMeshV5,
                  {fragment("DATA", build_mesh(with_names), kZlib), fragment("LOD1", build_mesh(without), kZstd)}),
            {"Mesh"}, change("vertex_buffer_uri", mesh_header_size(kMeshV5) + 3, "eaid://vb/rock_hull")};
}

PayloadKindResource legacy_mesh_resource() {
    MeshSpec m;
    m.version = kLegacyMesh;
    m.vertex_uris = {"eaid://vb/crate", "eaid://vb/rock"};
    m.index_uris = {"eaid://ib/crate"};
    // vertex_uri_offset reads m.vertex_uris, so the URIs must be set first. The single submesh's
    // streams then point at pool offsets 0 and 16.
    m.submeshes = {{{0, vertex_uri_offset(m, 1)}}};
    const std::uint64_t second_vb = mesh_header_size(kLegacyMesh) + 88 + vertex_uri_offset(m, 1);
    return {entry("meshes/rock_crate", "GfxMeshRes", kLegacyMesh, {fragment("DATA", build_mesh(m))}), {"Mesh"},
            change("vertex_buffer_uri", second_vb, "eaid://vb/rock")};
}

PayloadKindResource model_resource() {
    ModelSpec m;
    m.lod_count = 1;
    m.nodes = {{0, kNoParentNode}, {1, 0}};
    m.bones = {1};
    m.mesh_uris = {"eaid://meshes/rock_hull"};
    m.names = {"root", "rock_arm"};
    // The node table starts at 72 with one LOD; two 120-byte nodes and one 2-byte bone bring it to
    // 314. Mesh URIs precede the name pool, so the mesh URI is the first change even though
    // "rock_arm" also matches.
    const std::uint64_t uris = model_node_table(m) + 120 * 2 + 2 * 1;  // nodes, then one bone
    return {entry("models/rock", "GfxModelRes", 0x20001, {fragment("DATA", build_model(m), kZstd)}), {"Model"},
            change("mesh_uri", uris, "eaid://meshes/rock_hull")};
}

PayloadKindResource proxy_resource() {
    ModelSpec m;
    m.proxy = true;
    m.nodes = {{0, kNoParentNode}};
    m.bones = {0, 0};
    m.names = {"rock_proxy"};
    // 12 + 120 + 2 × 2 = 136. A proxy has no mesh URIs, so its name pool follows the bone table
    // directly.
    const std::uint64_t names = model_node_table(m) + 120 + 2 * 2;
    return {entry("models/rock_proxy", "ModelProxyRes", 2, {fragment("DATA", build_model(m))}), {"Model proxy"},
            change("model_node_name", names, "rock_proxy")};
}

PayloadKindResource bxml_resource() {
    const ByteVec doc = build_bxml(bxml_element("rock_scene", {{"model", "eaid://models/rock"}, {"lod", "2"}},
                                                {bxml_text_node("a rock pile")}));
    // Routed by its magic; the element name follows the magic and the record's 6-byte head.
    return {entry("scenes/rock", "SceneDataRes", 1, {fragment("DATA", doc, kZlib)}), {"BXML"},
            change("element_name", 5 + 6, "rock_scene")};
}

PayloadKindResource srv_resource() {
    return {entry("views/rock_srv", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://textures/rock_d"))}),
            {"SRV"}, change("resource_uri", 24, "eaid://textures/rock_d")};
}

// Only the identifier holds the source. Its stored hash is not the MD5 of its payload, so a
// recomputed hash would show.
PayloadKindResource renamed_only_resource() {
    // No formats and a default Change are expected, since only the identifier "views/rock_plain"
    // holds the source, not the payload.
    PayloadKindResource r{
        entry("views/rock_plain", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://plain"), kZlib)}), {}, {}};
    r.entry.hash = Md5Digest{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                             0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    return r;
}

}  // namespace

const Rules& payload_kinds_rules() {
    // The function-local static is built once, on first call, so every Change and every caller
    // share one Rules object.
    static const Rules rules{{"rock"}, "granite", false};
    return rules;
}

// Each call builds a fresh set of thirteen resources in this fixed order.
std::vector<PayloadKindResource> every_payload_kind() {
    return {pkg_resource(),       terrain_resource(),   emb_resource(),  pvs_resource(),
            material_resource(1), material_resource(2), mesh_resource(), legacy_mesh_resource(),
            model_resource(),     proxy_resource(),     bxml_resource(), srv_resource(),
            renamed_only_resource()};
}

ByteVec payload_kinds_archive(const std::vector<PayloadKindResource>& table) {
    ArchiveSpec spec;
    // Only the entries reach the archive, in table order. Formats and first_change stay in the
    // table for the test to compare against.
    for (const PayloadKindResource& r : table) spec.entries.push_back(r.entry);
    return build_archive(spec).bytes;
}

}  // namespace vantrell::test
