/*
 * Tests rewrite_model on model payloads and on proxy payloads, with the bool argument choosing the
 * layout and inputs built from a ModelSpec by build_model. A passing rename is compared byte for
 * byte with the payload built from the renamed spec, together with its recorded changes at input
 * offsets. It must also rewrite to itself under no_match_rules. Malformed inputs, made by editing
 * the spec or the built bytes, are matched on the first message of the error chain, and every
 * truncated prefix must fail with one of kModelMessages.
 */
#include "payload/geometry/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/model_builder.hpp"

namespace vantrell {
namespace {

using test::build_model;
using test::kNoParentNode;
using test::model_node_table;
using test::ModelSpec;

const std::set<std::string> kModelMessages = {
    "Truncated binary data",
    "Invalid model LOD count",
    "Model node count mismatch",
    "Unsupported model proxy header",
    "Table outside payload",
    "Model bone outside node list",
    "Invalid model mesh URI",
    "Model proxy size mismatch",
    "Model node name is not a string boundary",
    "32-bit offset overflow",
    "Model parent index out of bounds",
    "String outside data",
    "Unterminated string",
    "Invalid UTF-8 string",
    "Pool underflow",
};

// Three nodes, the first and the last sharing one name, the last name used by the middle node.
ModelSpec sample_model(bool proxy) {
    ModelSpec spec;
    spec.proxy = proxy;
    // Each node pairs a name index with a parent: node 0 is the root, node 1 hangs from it and
    // node 2 from node 1; bones list nodes 0 and 2.
    spec.nodes = {{0, kNoParentNode}, {1, 0}, {0, 1}};
    spec.bones = {0, 2};
    spec.names = {"root_node", "turret_node"};
    // Proxies get no LOD count or mesh URIs.
    if (!proxy) {
        spec.lod_count = 2;
        spec.mesh_uris = {"eaid://mesh/hull", "eaid://mesh/turret"};
    }
    return spec;
}

// Offset of the first occurrence of text, used to predict each change's input position; an absent
// text gives the payload size.
std::uint64_t offset_of(const ByteVec& payload, std::string_view text) {
    auto it = std::search(payload.begin(), payload.end(), text.begin(), text.end());
    return static_cast<std::uint64_t>(it - payload.begin());
}

std::vector<std::string> renamed(const Rules& rules, const std::vector<std::string>& strings) {
    std::vector<std::string> out;
    for (const std::string& s : strings) out.push_back(rules.apply(s));
    return out;
}

// Rewriting under the no-match rules is a pure parse: the output must be the input.
void expect_reparses(const ByteVec& model, bool proxy) {
    AdapterContext ctx(no_match_rules());
    auto again = rewrite_model(model, proxy, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, model);
    EXPECT_TRUE(ctx.changes.empty());
}

TEST(Model, NodeNameThreeLongerMovesProxySizeAndTrailer) {
    const Rules rules{{"root"}, "rootxyz", false};
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "proxy" : "model");
        const ModelSpec spec = sample_model(proxy);
        const ByteVec input = build_model(spec);
        AdapterContext ctx(rules);
        auto out = rewrite_model(input, proxy, ctx);
        ASSERT_TRUE(out) << out.error().text();

        // Only "root_node" contains "root", so the payload grows by exactly three bytes.
        ASSERT_EQ(out->size(), input.size() + 3);
        const std::uint64_t nodes = model_node_table(spec);
        if (proxy) {
            // A proxy's word at offset 4 grows by the same three bytes, and its last four bytes
            // reach the new end unchanged.
            EXPECT_EQ(load_u32(out->data() + 4), load_u32(input.data() + 4) + 3);
            EXPECT_TRUE(std::equal(input.end() - 4, input.end(), out->end() - 4));
        } else {
            // A model stores no size: its header and LOD table stay as they were.
            EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(nodes), out->begin()));
        }
        // Nodes 0 and 2 share the renamed first name; node 1's name moved behind it.
        EXPECT_EQ(load_u32(out->data() + nodes), 0u);
        // Nodes are 120 bytes apart and begin with a name offset: "rootxyz_node" is 12 bytes plus
        // its NUL, so node 1's name moves from 10 to 13.
        EXPECT_EQ(load_u32(out->data() + nodes + 120), 13u);
        EXPECT_EQ(load_u32(out->data() + nodes + 240), 0u);

        ModelSpec expected = spec;
        expected.names = renamed(rules, spec.names);
        EXPECT_EQ(*out, build_model(expected));
        // One change, though two nodes use that name: it is recorded once, at the string's input
        // offset.
        const std::vector<Change> changes = {
            {"model_node_name", offset_of(input, "root_node"), "root_node", "rootxyz_node"}};
        EXPECT_EQ(ctx.changes, changes);
        expect_reparses(*out, proxy);
    }
}

TEST(Model, RenamesMeshUrisBeforeNodeNames) {
    const ModelSpec spec = sample_model(false);
    const ByteVec input = build_model(spec);
    const Rules rules{{"turret"}, "gun", false};
    AdapterContext ctx(rules);
    auto out = rewrite_model(input, false, ctx);
    ASSERT_TRUE(out) << out.error().text();

    ModelSpec expected = spec;
    expected.mesh_uris = renamed(rules, spec.mesh_uris);
    expected.names = renamed(rules, spec.names);
    EXPECT_EQ(*out, build_model(expected));
    // "turret" occurs in one mesh URI and one node name; the URI's change must be listed first.
    const std::vector<Change> changes = {
        {"mesh_uri", offset_of(input, "eaid://mesh/turret"), "eaid://mesh/turret", "eaid://mesh/gun"},
        {"model_node_name", offset_of(input, "turret_node"), "turret_node", "gun_node"},
    };
    EXPECT_EQ(ctx.changes, changes);
    // Both mesh URIs and both names are covered, renamed or not.
    EXPECT_EQ(ctx.coverage.size(), 4u);
    expect_reparses(*out, false);
}

TEST(Model, AcceptsEdgeLayouts) {
    ModelSpec no_meshes = sample_model(false);  // the name pool follows the bone table
    no_meshes.mesh_uris.clear();
    ModelSpec no_nodes;  // no nodes, no bones and an empty pool
    ModelSpec no_nodes_proxy;
    no_nodes_proxy.proxy = true;
    ModelSpec full_lod = sample_model(false);
    full_lod.lod_count = 64;
    ModelSpec bare_uri = sample_model(false);  // the scheme alone is a complete mesh URI
    bare_uri.mesh_uris = {"eaid://"};
    // Each edge layout must rewrite to itself unchanged.
    for (const ModelSpec& spec : {no_meshes, no_nodes, no_nodes_proxy, full_lod, bare_uri}) {
        expect_reparses(build_model(spec), spec.proxy);
    }
}

// A malformed payload: edit_spec changes the sample before building, edit_bytes damages the bytes,
// and message is the expected first error.
struct ErrorCase {
    const char* name;
    bool proxy;
    std::function<void(ModelSpec&)> edit_spec;
    std::function<void(ByteVec&)> edit_bytes;
    std::string message;
};

void none(ModelSpec&) {}
void untouched(ByteVec&) {}

// Model offsets of the sample: two LOD entries put the node table at 80.
constexpr std::uint64_t kModelNodes = 80;
// A proxy's node table starts at 12, right after the header; proxy_11_bytes shows that 11 bytes
// are too few.
constexpr std::uint64_t kProxyNodes = 12;

const std::vector<ErrorCase>& error_cases() {
    // Offsets written directly follow the sample's layout: a node's name offset is at its start
    // and its parent 4 bytes in, with nodes 120 bytes apart. A bone or parent of 3 equals the node
    // count and is refused.
    static const std::vector<ErrorCase> cases = {
        {"model_3_bytes", false, none, [](ByteVec& m) { m.resize(3); }, "Truncated binary data"},
        {"model_lod_short", false, none, [](ByteVec& m) { m.resize(11); }, "Truncated binary data"},
        {"lod_64_table_missing", false, none,
         [](ByteVec& m) {
             // With 64 bytes before 8-byte LOD entries, as 80 for two entries implies, 64 entries
             // need 576 bytes; the resize stops one short.
             store_u32(m.data(), 64);
             m.resize(64 + 8 * 64 - 1);
         },
         "Table outside payload"},
        {"node_count_mismatch", false,
         [](ModelSpec& s) {
             // Offset 8 gets 5 + 65536: its low 16 bits still read 5, so only a full 32-bit
             // comparison catches the mismatch.
             s.nodes.assign(5, {0, kNoParentNode});
             s.bones = {0, 1, 2};
         },
         [](ByteVec& m) { store_u32(m.data() + 8, 5 + 65536); }, "Model node count mismatch"},
        {"proxy_11_bytes", true, none, [](ByteVec& m) { m.resize(11); }, "Truncated binary data"},
        {"proxy_reserved_not_zero", true, none, [](ByteVec& m) { store_u32(m.data() + 8, 1); },
         "Unsupported model proxy header"},
        {"node_table_outside", true, none, [](ByteVec& m) { store_u16(m.data(), 200); }, "Table outside payload"},
        {"bone_table_outside", false, none, [](ByteVec& m) { store_u16(m.data() + 6, 4000); },
         "Table outside payload"},
        {"bone_equals_node_count", true, [](ModelSpec& s) { s.bones = {0, 3}; }, untouched,
         "Model bone outside node list"},
        {"mesh_uri_wrong_scheme", false, [](ModelSpec& s) { s.mesh_uris[1] = "eaid:/mesh"; }, untouched,
         "Invalid model mesh URI"},
        // One URI too many reads the first node name as a URI.
        {"mesh_count_high", false, none, [](ByteVec& m) { store_u32(m.data() + 12, 3); },
         "Invalid model mesh URI"},
        {"proxy_pool_one_short", true, none, [](ByteVec& m) { store_u32(m.data() + 4, load_u32(m.data() + 4) - 1); },
         "Model proxy size mismatch"},
        {"proxy_pool_one_over", true, none, [](ByteVec& m) { store_u32(m.data() + 4, load_u32(m.data() + 4) + 1); },
         "Model proxy size mismatch"},
        {"proxy_pool_size_huge", true, none, [](ByteVec& m) { store_u32(m.data() + 4, 0xFFFFFFFF); },
         "Model proxy size mismatch"},
        {"name_mid_string", false, none, [](ByteVec& m) { store_u32(m.data() + kModelNodes + 120, 1); },
         "Model node name is not a string boundary"},
        {"node_with_empty_pool", false,
         [](ModelSpec& s) {
             // The one name "x" and its NUL are the last two bytes; cutting them leaves node 0's
             // name offset 0 pointing into an empty pool.
             s.nodes = {{0, kNoParentNode}};
             s.bones.clear();
             s.names = {"x"};
         },
         [](ByteVec& m) { m.resize(m.size() - 2); }, "Model node name is not a string boundary"},
        {"parent_equals_node_count", true, none, [](ByteVec& m) { store_u32(m.data() + kProxyNodes + 4, 3); },
         "Model parent index out of bounds"},
        // Nodes are checked in order: the first node's parent fails before the second's name.
        {"parent_before_next_name", false, none,
         [](ByteVec& m) {
             // Node 0's parent becomes 3, equal to the node count, and node 1's name offset 1
             // points inside "root_node"; the parent error must win.
             store_u32(m.data() + kModelNodes + 4, 3);
             store_u32(m.data() + kModelNodes + 120, 1);
         },
         "Model parent index out of bounds"},
        {"name_not_utf8", true, [](ModelSpec& s) { s.names[1] = "bad\xC3"; }, untouched, "Invalid UTF-8 string"},
    };
    return cases;
}

TEST(Model, RefusesMalformedPayloads) {
    for (const ErrorCase& c : error_cases()) {
        SCOPED_TRACE(c.name);
        ModelSpec spec = sample_model(c.proxy);
        c.edit_spec(spec);
        ByteVec model = build_model(spec);
        c.edit_bytes(model);
        AdapterContext ctx(no_match_rules());
        auto out = rewrite_model(model, c.proxy, ctx);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().chain().front(), c.message);
    }
}

// A LOD count of 65, one above the 64 that AcceptsEdgeLayouts shows working, must be refused even
// at lengths 4 to 11, which model_lod_short shows are too short for the header.
TEST(Model, LodCountIsCheckedBeforeLength) {
    for (std::size_t n = 4; n < 12; ++n) {
        ByteVec model(n, 0);
        store_u32(model.data(), 65);
        AdapterContext ctx(no_match_rules());
        auto out = rewrite_model(model, false, ctx);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "Invalid model LOD count") << n;
    }
}

TEST(Model, EveryTruncationFailsWithAModelMessage) {
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "proxy" : "model");
        // The last name is in use, so no truncated model can still be valid.
        const ByteVec model = build_model(sample_model(proxy));
        // Every length from zero to one short of the payload, each in a fresh context.
        for (std::size_t n = 0; n < model.size(); ++n) {
            AdapterContext ctx(no_match_rules());
            auto out = rewrite_model(Bytes(model).first(n), proxy, ctx);
            ASSERT_FALSE(out) << n;
            EXPECT_TRUE(kModelMessages.contains(out.error().chain().front())) << n << ": " << out.error().text();
        }
    }
}

}  // namespace
}  // namespace vantrell
