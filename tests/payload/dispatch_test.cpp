/*
 * Tests how rewrite_payload picks an adapter for a payload from its content and from its type,
 * version and fragment. A payload opening with the five-byte BXML magic, or with the PKG magic,
 * goes to that adapter whatever its type says; any other goes through a table keyed by type name
 * and version, which names an adapter or refuses with a stated reason. Each result carries the
 * adapter's label, the new bytes, the changes and a TSMD block that, in these tests, only the BXML
 * route fills in. validate_payload and payload_layout are checked to follow the same routes, with
 * wordings of their own when they refuse.
 */
#include "payload/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "payload/bxml.hpp"
#include "support/bxml_builder.hpp"
#include "support/emb_builder.hpp"
#include "support/material_builder.hpp"
#include "support/mesh_builder.hpp"
#include "support/payload_kinds.hpp"
#include "support/model_builder.hpp"
#include "support/pkg_builder.hpp"
#include "support/pvs_builder.hpp"
#include "support/terrain_builder.hpp"
#include "support/srv_builder.hpp"

namespace vantrell {
namespace {

using namespace test;

const Rules kRules{{"hero"}, "villain", false};

// GfxSurfaceRes versions 8 and 9 get this refusal instead of the general one from no_adapter;
// versions 7 and 10 get the general one.
constexpr std::string_view kSurfaceRefusal =
    "The matching surface payload may contain an external .mipmaps filename. Renaming external files is not "
    "supported by single-ERP conversion.";

// Versions are printed in decimal, so 0x40000 reads as v262144.
std::string no_adapter(std::string_view type, std::uint32_t version, std::uint64_t fragment) {
    return "No safe variable-length adapter for " + std::string(type) + " v" + std::to_string(version) +
           ", fragment " + std::to_string(fragment) + ". Matching binary content requires a format-specific adapter.";
}

// The label of the adapter that ran, or the error's text.
std::string route_of(const ByteVec& payload, std::string_view type, std::uint32_t version, std::uint64_t fragment,
                     const Rules& rules = kRules) {
    auto r = rewrite_payload(payload, type, version, fragment, rules);
    return r ? r->format : r.error().text();
}

// The other payload is neither BXML nor PKG, so it reaches the table. SRV is routed only at
// version 2, for any fragment, and type names match case-sensitively. Several entries refused
// here, such as GfxMeshRes 0x40000, TerrainRes 0x10000 fragment 1 or GfxModelRes 0x20000, sit
// beside versions or fragments that EveryAdapterIsRouted shows routed, so the table tells
// neighbouring versions and fragments apart.
TEST(Dispatch, TypeTable) {
    const ByteVec srv = build_srv("eaid://hero");
    const ByteVec other = {'x', 'h', 'e', 'r', 'o', 0, 1, 2};
    struct Case {
        const char* type;
        std::uint32_t version;
        std::uint64_t fragment;
        const ByteVec& payload;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"GfxSRVResource", 2, 0, srv, "SRV"},
             {"GfxSRVResource", 2, 5, srv, "SRV"},
             {"GfxSRVResource", 1, 0, srv, no_adapter("GfxSRVResource", 1, 0)},
             {"GfxSRVResource", 3, 0, srv, no_adapter("GfxSRVResource", 3, 0)},
             {"gfxsrvresource", 2, 0, srv, no_adapter("gfxsrvresource", 2, 0)},
             {"GfxSurfaceRes", 8, 0, other, std::string(kSurfaceRefusal)},
             {"GfxSurfaceRes", 9, 4, other, std::string(kSurfaceRefusal)},
             {"GfxSurfaceRes", 7, 0, other, no_adapter("GfxSurfaceRes", 7, 0)},
             {"GfxSurfaceRes", 10, 0, other, no_adapter("GfxSurfaceRes", 10, 0)},
             {"GfxMeshRes", 0x40000, 0, other, no_adapter("GfxMeshRes", 262144, 0)},
             {"TerrainRes", 0x10000, 1, other, no_adapter("TerrainRes", 65536, 1)},
             {"TerrainRes", 0x40000, 2, other, no_adapter("TerrainRes", 262144, 2)},
             {"TerrainRes", 0x20000, 0, other, no_adapter("TerrainRes", 131072, 0)},
             {"GfxModelRes", 0x20000, 0, other, no_adapter("GfxModelRes", 131072, 0)},
             {"PVSObjIDRes", 2, 0, other, no_adapter("PVSObjIDRes", 2, 0)},
             {"ModelProxyRes", 1, 0, other, no_adapter("ModelProxyRes", 1, 0)},
             {"GfxMaterialRes", 1, 1, other, no_adapter("GfxMaterialRes", 1, 1)},
             {"GfxMaterialRes", 3, 0, other, no_adapter("GfxMaterialRes", 3, 0)},
             {"Unknown", 7, 2, other, no_adapter("Unknown", 7, 2)},
             {"", 0, 0, other, no_adapter("", 0, 0)},
         }) {
        EXPECT_EQ(route_of(c.payload, c.type, c.version, c.fragment), c.expected)
            << c.type << " " << c.version << " " << c.fragment;
    }
}

TEST(Dispatch, AdapterErrorsPassUnchanged) {
    // An uppercase scheme makes the SRV adapter fail, and its own message reaches the caller as it
    // is.
    EXPECT_EQ(route_of(build_srv("EAID://hero"), "GfxSRVResource", 2, 0), "Unknown SRV layout");
}

TEST(Dispatch, BxmlContentBeatsTheTypeTable) {
    const ByteVec doc = build_bxml(bxml_element("hero", {{"k", "hero"}}));
    const ByteVec renamed = build_bxml(bxml_element("villain", {{"k", "villain"}}));
    struct Case {
        const char* type;
        std::uint32_t version;
        std::uint64_t fragment;
    };
    for (const Case& c : std::vector<Case>{
             {"GfxSRVResource", 2, 0}, {"GfxSurfaceRes", 9, 0}, {"TerrainRes", 0x10000, 1}, {"Unknown", 1, 3}}) {
        auto r = rewrite_payload(doc, c.type, c.version, c.fragment, kRules);
        ASSERT_TRUE(r) << c.type << ": " << r.error().text();
        EXPECT_EQ(r->format, "BXML");
        EXPECT_EQ(r->bytes, renamed);
        // Two changes, the element name and the attribute value; the attribute name k holds no
        // source.
        EXPECT_EQ(r->changes.size(), 2u);
        ASSERT_TRUE(r->tsmd);
        // The TSMD block describes the renamed document, equal to measuring the result afresh.
        EXPECT_EQ(*r->tsmd, *measure_tsmd(renamed));
    }
    // A damaged document is still BXML's to refuse.
    const ByteVec magic_only = {0x01, 'B', 'X', 'M', 'L'};
    // The magic alone claims the payload, so the error is BXML's rather than the SRV adapter's.
    EXPECT_EQ(route_of(magic_only, "GfxSRVResource", 2, 0), "Unclosed BXML document");
}

TEST(Dispatch, FourBytesOfTheBxmlMagicAreNotBxml) {
    const ByteVec near = {0x01, 'B', 'X', 'M'};
    // Without the fifth magic byte the payload falls through to the table: the SRV adapter sees
    // too few bytes, and an unknown type is refused.
    EXPECT_EQ(route_of(near, "GfxSRVResource", 2, 0), "Truncated SRV");
    EXPECT_EQ(route_of(near, "Unknown", 1, 0), no_adapter("Unknown", 1, 0));
}

TEST(Dispatch, SourceOutsideParsedFieldsIsRefused) {
    // The 24-byte head is never parsed, so a source there is outside every field.
    ByteVec srv = build_srv("eaid://hero");
    // Writes the source into bytes 3 to 6, inside the unparsed head, while the URI field still
    // holds one as well.
    std::copy_n("hero", 4, srv.begin() + 3);
    EXPECT_EQ(route_of(srv, "GfxSRVResource", 2, 0),
              "Additional source occurrences outside parsed SRV fields; conversion stopped to preserve references.");
    // Sources that equal the target are never searched for, case-sensitive.
    auto same = rewrite_payload(srv, "GfxSRVResource", 2, 0, Rules{{"hero"}, "hero", false});
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_TRUE(same->changes.empty());
    EXPECT_EQ(same->bytes, srv);
    EXPECT_FALSE(same->tsmd);
}

TEST(Dispatch, UnchangedFieldIsStillCovered) {
    // "ab" is found, but the longest match turns "abc" into itself.
    const ByteVec srv = build_srv("eaid://abc");
    auto r = rewrite_payload(srv, "GfxSRVResource", 2, 0, Rules{{"ab", "abc"}, "abc", false});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->format, "SRV");
    EXPECT_TRUE(r->changes.empty());
    // The SRV route still runs and reports its label; only the empty change list and the equal
    // bytes show that nothing moved.
    EXPECT_EQ(r->bytes, srv);
}

TEST(Dispatch, WithoutChangesThePayloadStaysAsRead) {
    // Stored lengths of 0 would be rebuilt by the adapter; without a change they survive.
    std::vector<BxmlRecord> records = bxml_tree_records(bxml_element("hero_x"));
    for (BxmlRecord& r : records) r.length = 0;
    const ByteVec doc = build_bxml(records);
    // "zzz" never occurs, so the zero lengths are kept as read, yet the BXML route still supplies
    // a TSMD block.
    auto kept = rewrite_payload(doc, "Unknown", 1, 0, Rules{{"zzz"}, "y", false});
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->bytes, doc);
    EXPECT_TRUE(kept->tsmd);

    auto changed = rewrite_payload(doc, "Unknown", 1, 0, kRules);
    ASSERT_TRUE(changed) << changed.error().text();
    // Once a change is made the adapter writes every stated length, so the output equals a freshly
    // built document; the change lies at 11, where the root record's first string begins.
    EXPECT_EQ(changed->bytes, build_bxml(bxml_element("villain_x"), false));
    EXPECT_EQ(changed->changes, (std::vector<Change>{{"element_name", 11, "hero_x", "villain_x"}}));
}

// One payload of every adapter's kind, each holding the source in a parsed field.
TEST(Dispatch, EveryAdapterIsRouted) {
    // A PKG payload whose one string pool holds the source, referenced from a root array.
    PkgBuilder pkg;
    const std::size_t pool = pkg.add_string_pool({"hero"});
    pkg.set_root(PkgBuilder::node_ref(pkg.add_array({pkg.string_ref(pool, 0)})));

    // A material with one name and one parameter whose value takes the four bytes of values.
    MaterialSpec material;
    material.names = {"hero_param"};
    material.params = {MaterialParam{}};
    material.values.assign(4, 0);
    material.params[0].value_size = 4;

    MeshSpec mesh;
    mesh.vertex_uris = {"eaid://hero/vb"};
    mesh.index_uris = {"eaid://hero/ib"};
    mesh.material_uris = {"eaid://hero/mat"};

    ModelSpec model;
    model.lod_count = 1;
    model.names = {"hero_root"};
    model.nodes = {ModelNode{}};
    model.mesh_uris = {"eaid://hero/mesh"};
    // The proxy is the model with its proxy flag set and no mesh URIs, leaving hero_root in names
    // as the source to find.
    ModelSpec proxy = model;
    proxy.proxy = true;
    proxy.mesh_uris.clear();

    struct Case {
        const char* type;
        std::uint32_t version;
        std::uint64_t fragment;
        ByteVec payload;
        const char* label;
    };
    // The type name Anything still routes to PKG, by content alone.
    const std::vector<Case> cases = {
        {"Anything", 1, 3, pkg.build(), "PKG"},
        {"GfxMeshRes", 0x10000, 0, build_mesh([&] { MeshSpec m = mesh; m.version = kLegacyMesh; return m; }()), "Mesh"},
        {"GfxMeshRes", 0x50000, 2, build_mesh(mesh), "Mesh"},
        {"GfxMeshRes", 0x60000, 0, build_mesh([&] { MeshSpec m = mesh; m.version = kMeshV6; return m; }()), "Mesh"},
        {"TerrainRes", 0x10000, 0, terrain_payload({"eaid://hero/a", "eaid://b"}).build(), "Terrain"},
        {"TerrainRes", 0x40000, 0, terrain_payload({"eaid://hero/a"}).build(), "Terrain"},
        {"GfxModelRes", 0x20001, 1, build_model(model), "Model"},
        {"PVSObjIDRes", 1, 0, build_pvs({pvs_record("hero_door", true)}), "PVS"},
        {"GfxMatBindRes", 77, 4, EmbPayload{{{"hero_mat", 0}}, {"shader"}}.build(), "EMB"},
        {"ModelProxyRes", 2, 0, build_model(proxy), "Model proxy"},
        {"GfxMaterialRes", 1, 0, build_material(material, 1), "Material"},
        {"GfxMaterialRes", 2, 0, build_material(material, 2), "Material"},
    };
    // Each route must change something, return bytes other than the input, leave the TSMD block
    // empty and have its output accepted by validate_payload under the same type, version and
    // fragment.
    for (const Case& c : cases) {
        auto r = rewrite_payload(c.payload, c.type, c.version, c.fragment, kRules);
        ASSERT_TRUE(r) << c.type << ": " << r.error().text();
        EXPECT_EQ(r->format, c.label) << c.type;
        EXPECT_FALSE(r->changes.empty()) << c.type;
        EXPECT_NE(r->bytes, c.payload) << c.type;
        EXPECT_FALSE(r->tsmd) << c.type;
        // The rewritten payload is accepted again by the same route.
        auto again = validate_payload(r->bytes, c.type, c.version, c.fragment);
        EXPECT_TRUE(again) << c.type << ": " << again.error().text();
    }
    // The PKG magic beats a type whose adapter would refuse the fragment.
    EXPECT_EQ(route_of(pkg.build(), "TerrainRes", 0x10000, 1), "PKG");
    // Changing the first byte breaks the PKG magic, so the table's refusal of TerrainRes 0x10000
    // fragment 1 shows through.
    ByteVec not_pkg = pkg.build();
    not_pkg[0] = '?';
    EXPECT_EQ(route_of(not_pkg, "TerrainRes", 0x10000, 1), no_adapter("TerrainRes", 65536, 1));
}

std::string validation_of(const ByteVec& payload, std::string_view type, std::uint32_t version,
                          std::uint64_t fragment = 0) {
    auto r = validate_payload(payload, type, version, fragment);
    return r ? "ok" : r.error().text();
}

// BXML content is accepted under any type, including GfxSurfaceRes 8, whose rewrite route refuses
// other content. An uppercase SRV scheme fails here as Invalid SRV, against Unknown SRV layout
// from the rewrite, and types or versions without a validator name the type in the refusal.
TEST(Validate, UsesTheSameRoutes) {
    const ByteVec doc = build_bxml(bxml_element("hero", {{"a", "b"}}));
    ByteVec dup = build_bxml(bxml_element("e", {{"a", "1"}, {"a", "2"}}));
    EXPECT_EQ(validation_of(doc, "Unknown", 1), "ok");
    EXPECT_EQ(validation_of(doc, "GfxSurfaceRes", 8), "ok");
    EXPECT_EQ(validation_of(dup, "Unknown", 1), "Renaming creates duplicate BXML attribute: a");
    EXPECT_EQ(validation_of(build_srv("eaid://villain"), "GfxSRVResource", 2, 3), "ok");
    // SRV has a validator of its own, with its own wording.
    EXPECT_EQ(validation_of(build_srv("EAID://villain"), "GfxSRVResource", 2), "Invalid SRV");
    EXPECT_EQ(validation_of(build_srv("eaid://x"), "GfxSurfaceRes", 8), "No validator for modified GfxSurfaceRes");
    EXPECT_EQ(validation_of(build_srv("eaid://x"), "GfxSurfaceRes", 9), "No validator for modified GfxSurfaceRes");
    EXPECT_EQ(validation_of(build_srv("eaid://x"), "GfxSRVResource", 1), "No validator for modified GfxSRVResource");
    EXPECT_EQ(validation_of(build_srv("eaid://x"), "GfxMeshRes", 0x40000), "No validator for modified GfxMeshRes");
    EXPECT_EQ(validation_of({}, "Unknown", 1), "No validator for modified Unknown");
}

// payload_layout returns the adapter's own rebuilt form of the input. Zero stored lengths make
// that differ from the input, and renaming hero to villain and back lands on the layout, not on
// the input.
TEST(Layout, RenamingBackGivesTheAdaptersLayoutOfTheInput) {
    // The stored lengths of 0 are the adapter's to rebuild: its layout differs from the input.
    std::vector<BxmlRecord> records = bxml_tree_records(bxml_element("hero_x"));
    for (BxmlRecord& r : records) r.length = 0;
    const ByteVec doc = build_bxml(records);
    auto layout = payload_layout(doc, "Unknown", 1, 0);
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_NE(*layout, doc);
    auto renamed = rewrite_payload(doc, "Unknown", 1, 0, kRules);
    ASSERT_TRUE(renamed);
    auto back = rewrite_payload(renamed->bytes, "Unknown", 1, 0, Rules{{"villain"}, "hero", false});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, *layout);

    // Every other kind of payload, fragment by fragment.
    const Rules back_to_rock{{"granite"}, "rock", false};
    // For each fragment of each payload kind, a rename with payload_kinds_rules followed by
    // granite to rock must give payload_layout of the original; fragments the forward rename
    // leaves unchanged have nothing to undo and are skipped.
    for (const test::PayloadKindResource& kind : test::every_payload_kind()) {
        for (std::size_t k = 0; k < kind.entry.fragments.size(); ++k) {
            SCOPED_TRACE(kind.entry.identifier + " fragment " + std::to_string(k));
            const EntrySpec& e = kind.entry;
            const ByteVec& payload = e.fragments[k].payload;
            auto forward = rewrite_payload(payload, e.type_name, e.type_version, k, test::payload_kinds_rules());
            ASSERT_TRUE(forward) << forward.error().text();
            if (forward->changes.empty()) continue;
            auto own = payload_layout(payload, e.type_name, e.type_version, k);
            auto reverse = rewrite_payload(forward->bytes, e.type_name, e.type_version, k, back_to_rock);
            ASSERT_TRUE(own && reverse);
            EXPECT_EQ(reverse->bytes, *own);
        }
    }
    // payload_layout has no route for this GfxSurfaceRes 8 payload and refuses with a shorter
    // wording than rewrite_payload's.
    EXPECT_EQ(payload_layout(build_srv("eaid://x"), "GfxSurfaceRes", 8, 0).error().text(),
              "No adapter for GfxSurfaceRes");
}

}  // namespace
}  // namespace vantrell
