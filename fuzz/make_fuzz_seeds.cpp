// Writes the starting inputs of every fuzz target, built with the test fixtures' builders:
// make_fuzz_seeds OUT_DIR creates OUT_DIR/<target>/ with one file per seed.
// make_fuzz_seeds --shapes OUT_DIR writes small versions of the costly archive shapes (shared
// packed ranges, many large fragments, many renamed strings, many references to one long name)
// as OUT_DIR/<target>/shape_*, the regression inputs kept under fuzz/regressions/.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "fuzz/adapter_input.hpp"
#include "payload/adapter.hpp"
#include "payload/bxml.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/bytes.hpp"
#include "support/emb_builder.hpp"
#include "support/material_builder.hpp"
#include "support/mesh_builder.hpp"
#include "support/model_builder.hpp"
#include "support/payload_kinds.hpp"
#include "support/pkg_builder.hpp"
#include "support/pvs_builder.hpp"
#include "support/srv_builder.hpp"
#include "support/terrain_builder.hpp"

namespace vantrell::fuzz {
namespace {

namespace fs = std::filesystem;
using test::PayloadKindResource;

class SeedWriter {
public:
    SeedWriter(fs::path root, std::string target, std::string prefix = "seed_")
        : dir_(std::move(root) / std::move(target)), prefix_(std::move(prefix)) {
        fs::create_directories(dir_);
    }
    void add(Bytes bytes) { test::write_file(dir_ / (prefix_ + std::to_string(count_++)), bytes); }
    [[nodiscard]] std::size_t count() const { return count_; }

private:
    fs::path dir_;
    std::string prefix_;
    std::size_t count_ = 0;
};

ByteVec archive_of(std::vector<test::EntrySpec> entries, std::uint32_t version = 4) {
    test::ArchiveSpec spec;
    spec.version = version;
    spec.entries = std::move(entries);
    return test::build_archive(spec).bytes;
}

void archive_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    out.add(test::payload_kinds_archive(kinds));
    out.add(archive_of({}, 3));
    out.add(test::build_many_entries(3, 3));
    std::vector<test::EntrySpec> entries;
    for (const PayloadKindResource& kind : kinds) entries.push_back(kind.entry);
    out.add(archive_of(entries, 3));
    // Two fragments sharing one packed range.
    test::EntrySpec shared = kinds.front().entry;
    test::FragmentSpec again = shared.fragments.front();
    again.same_range_as = std::pair<std::size_t, std::size_t>{0, 0};
    shared.fragments.push_back(again);
    out.add(archive_of({shared}));
}

void fragment_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    for (const PayloadKindResource& kind : kinds) {
        for (const test::FragmentSpec& fragment : kind.entry.fragments) {
            for (const std::uint8_t code : {test::kStored, test::kZlib, test::kZstd}) {
                test::ByteWriter w;
                w.u8(code).u32(static_cast<std::uint32_t>(fragment.payload.size()));
                w.bytes(test::pack_payload(fragment.payload, code));
                out.add(std::move(w).take());
            }
        }
    }
}

// Every payload of every kind behind its route byte, once with each flags byte `flags_of` gives
// for its fragment.
template <class FlagsOf>
void routed_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds, FlagsOf flags_of) {
    for (const PayloadKindResource& kind : kinds) {
        for (std::size_t k = 0; k < kind.entry.fragments.size(); ++k) {
            const test::FragmentSpec& fragment = kind.entry.fragments[k];
            const std::uint8_t route =
                adapter_route_index(fragment.payload, kind.entry.type_name, kind.entry.type_version, k);
            for (const std::uint8_t f : flags_of(fragment)) {
                test::ByteWriter w;
                w.u8(route).u8(f).bytes(fragment.payload);
                out.add(std::move(w).take());
            }
        }
    }
}

void adapter_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    routed_seeds(out, kinds, [](const test::FragmentSpec&) { return std::array<std::uint8_t, 2>{0, kIgnoreCaseFlag}; });
}

// A payload on the route of its resource type, version and fragment.
struct RoutedPayload {
    std::string_view type_name;
    std::uint32_t type_version;
    std::uint64_t fragment_index;
    ByteVec payload;
};

// What the share counts per byte and per field outweighs its fixed bytes only on payloads of
// some size: each of these takes 16 to 64 KiB, in one of the shapes that make an adapter costly:
// many distinct strings in every table it reads, a few of several KiB with one growing match
// each, and many short ones, each renamed, in small letters or in capitals (which only the rules
// that ignore the case rename, and the share must count as they do).
constexpr std::size_t kShapeBytes = 48 * 1024;
constexpr std::size_t kLongBytes = 8 * 1024;
enum class Shape { distinct, long_texts, short_texts, short_capitals };
constexpr std::array kShapes = {Shape::distinct, Shape::long_texts, Shape::short_texts, Shape::short_capitals};
constexpr bool is_short(Shape shape) { return shape == Shape::short_texts || shape == Shape::short_capitals; }

// The share target's rules a shape is renamed under: those that rename "rock", growing, and
// every "r"; for capitals, "rock" in either case and every "r".
constexpr std::array<std::uint8_t, 2> shape_rules(Shape shape) {
    return shape == Shape::short_capitals ? std::array<std::uint8_t, 2>{1, 6} : std::array<std::uint8_t, 2>{0, 6};
}

// The lists a rewrite builds per field (its coverage, its change records) grow by doubling and
// hold the most, the old buffer and the new, just past a power of two: a payload of short strings
// holds 2^k + 1 of them in all, the most that fit it.
constexpr std::size_t past_power_of_two(unsigned k) { return (std::size_t{1} << k) + 1; }

// What one table of a shaped payload holds: distinct or long strings that fill about `bytes`
// (long ones as long as the table allows), or `short_count` short ones.
struct Table {
    std::size_t bytes;
    std::size_t short_count;
    std::size_t longest = kLongBytes;
};

// Table t's part of `count` strings split among `tables`.
constexpr std::size_t part_of(std::size_t count, std::size_t tables, std::size_t t) {
    return count / tables + (t < count % tables ? 1 : 0);
}

std::string numbered(std::string_view stem, std::size_t i) { return std::string(stem) + std::to_string(i); }

// The strings of a shape for one table, each starting with `stem`, all different. Each holds
// "rock" (or "ROCK"), which the share target's first rules rename, and so an "r", the letter of
// its one-letter rule. Short ones keep of the stem only the scheme a table of URIs needs: the
// fewer bytes a field takes, the more of the share goes by its count.
std::vector<std::string> shaped_strings(Shape shape, std::string_view stem, Table table) {
    std::vector<std::string> out;
    if (is_short(shape)) {
        const std::string rock = std::string(stem.starts_with(kResourceUriScheme) ? kResourceUriScheme : "") +
                                 (shape == Shape::short_capitals ? "ROCK" : "rock");
        for (std::size_t i = 0; i < table.short_count; ++i) out.push_back(numbered(rock, i));
        return out;
    }
    const std::string rock = std::string(stem) + "rock";
    for (std::size_t used = 0, i = 0; used < table.bytes; ++i) {
        std::string text = numbered(rock + "_", i);
        if (shape == Shape::long_texts) text.resize(table.longest, 'x');
        used += text.size() + 1;
        out.push_back(std::move(text));
    }
    return out;
}

ByteVec pkg_shape(Shape shape) {
    test::PkgBuilder b;
    std::vector<std::uint32_t> refs;
    if (shape == Shape::distinct) {
        // A hashed object whose keys and values lie in two pools.
        const std::vector<std::string> keys = shaped_strings(shape, "key_", {kShapeBytes / 3, 0});
        const std::vector<std::string> values = shaped_strings(shape, "value_", {kShapeBytes / 3, 0});
        const std::size_t key_pool = b.add_string_pool(keys);
        const std::size_t value_pool = b.add_string_pool(values);
        std::vector<test::PkgEntry> entries;
        for (std::size_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
            entries.emplace_back(b.string_ref(key_pool, i), b.string_ref(value_pool, i));
        }
        refs.push_back(test::PkgBuilder::node_ref(b.add_object(entries, 1)));
    } else {
        // A record holds 255 bytes at most, renamed or not. The whole pool is renamed whether the
        // tree names its records or not, and the tree names one: each reference would hold more 0
        // bytes, which the cost counts fields by, than the record it names. Short records share
        // the payload with a few inline texts.
        constexpr std::size_t kInlineTexts = 64;
        const std::size_t records = past_power_of_two(12) - kInlineTexts;
        const std::vector<std::string> texts = shaped_strings(shape, "", {kShapeBytes * 4 / 5, records, 240});
        refs.push_back(b.string_ref(b.add_string_pool(texts), 0));
        if (is_short(shape)) {
            for (std::size_t i = 0; i < kInlineTexts; ++i) {
                refs.push_back(test::PkgBuilder::node_ref(b.add_inline(shape == Shape::short_texts ? "rock" : "ROCK")));
            }
        }
    }
    b.set_root(test::PkgBuilder::node_ref(b.add_array(refs)));
    return b.build();
}

ByteVec bxml_shape(Shape shape) {
    test::BxmlNode root = test::bxml_element("root");
    if (shape == Shape::distinct) {
        // Element names, attribute names, values and texts. Elements of several attributes hold
        // more strings than 0 bytes in their records' heads.
        constexpr std::size_t kAttributes = 6;
        const std::vector<std::string> strings = shaped_strings(shape, "", {kShapeBytes / 2, 0});
        for (std::size_t i = 0; i + 2 * kAttributes + 2 <= strings.size(); i += 2 * kAttributes + 2) {
            test::BxmlAttributes attributes;
            for (std::size_t a = 1; a < 2 * kAttributes; a += 2) {
                attributes.emplace_back(strings[i + a], strings[i + a + 1]);
            }
            root.children.push_back(test::bxml_element(strings[i], std::move(attributes),
                                                       {test::bxml_text_node(strings[i + 2 * kAttributes + 1])}));
        }
    } else if (shape == Shape::long_texts) {
        for (std::string& text : shaped_strings(shape, "", {kShapeBytes / 2, 0})) {
            root.children.push_back(test::bxml_text_node(std::move(text)));
        }
    } else {
        // One element whose attributes hold them all: its record holds a 0 byte per string and
        // hardly any more, so its fields count the strings themselves.
        const std::vector<std::string> strings = shaped_strings(shape, "", {0, past_power_of_two(12) - 1});
        test::BxmlAttributes attributes;
        for (std::size_t a = 0; a + 1 < strings.size(); a += 2) attributes.emplace_back(strings[a], strings[a + 1]);
        root.attributes = std::move(attributes);
    }
    return build_bxml(root);
}

ByteVec mesh_shape(Shape shape, std::uint32_t version) {
    constexpr std::size_t kShort = past_power_of_two(11);
    test::MeshSpec mesh;
    mesh.version = version;
    mesh.vertex_uris = shaped_strings(shape, "eaid://vb/", {kShapeBytes / 3, part_of(kShort, 3, 0)});
    mesh.index_uris = shaped_strings(shape, "eaid://ib/", {kShapeBytes / 3, part_of(kShort, 3, 1)});
    mesh.material_uris = shaped_strings(shape, "mat/", {kShapeBytes / 3, part_of(kShort, 3, 2)});
    return build_mesh(mesh);
}

ByteVec terrain_shape(Shape shape) {
    constexpr std::size_t kShort = past_power_of_two(11);
    return test::terrain_payload(shaped_strings(shape, "eaid://first/", {kShapeBytes / 2, part_of(kShort, 2, 0)}),
                                 shaped_strings(shape, "eaid://second/", {kShapeBytes / 2, part_of(kShort, 2, 1)}))
        .build();
}

// A model's mesh URIs and node names, a proxy's names. The whole name pool is renamed whether
// nodes name its strings or not, and a node takes 120 bytes: a few nodes name the first names.
ByteVec model_shape(Shape shape, bool proxy) {
    test::ModelSpec model;
    model.proxy = proxy;
    if (proxy) {
        model.names = shaped_strings(shape, "node_", {kShapeBytes, past_power_of_two(12)});
    } else {
        constexpr std::size_t kShort = past_power_of_two(11);
        model.lod_count = 1;
        model.mesh_uris = shaped_strings(shape, "eaid://meshes/", {kShapeBytes / 2, part_of(kShort, 2, 0)});
        model.names = shaped_strings(shape, "node_", {kShapeBytes / 2, part_of(kShort, 2, 1)});
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(model.names.size(), 8); ++i) {
        model.nodes.push_back({i, test::kNoParentNode});
    }
    return build_model(model);
}

ByteVec pvs_shape(Shape shape) {
    std::vector<test::PvsRecord> records;
    for (const std::string& name : shaped_strings(shape, "", {kShapeBytes / 3, past_power_of_two(11)})) {
        records.push_back(test::pvs_record(name, true));
    }
    return build_pvs(records);
}

ByteVec emb_shape(Shape shape) {
    constexpr std::size_t kShort = past_power_of_two(11);
    test::EmbPayload emb;
    emb.targets = shaped_strings(shape, "eaid://materials/", {kShapeBytes / 2, part_of(kShort, 2, 1)});
    const std::vector<std::string> ids = shaped_strings(shape, "bind_", {kShapeBytes / 3, part_of(kShort, 2, 0)});
    for (std::size_t i = 0; i < ids.size(); ++i) emb.bindings.push_back({ids[i], i % emb.targets.size()});
    // A target no binding names fails the layout: as many targets as bindings at most.
    emb.targets.resize(std::min(emb.targets.size(), emb.bindings.size()));
    return emb.build();
}

ByteVec material_shape(Shape shape, std::uint32_t version) {
    // Version 2 holds its URIs twice.
    constexpr std::size_t kShort = past_power_of_two(10);
    const std::size_t tables = version == 2 ? 3 : 2;
    test::MaterialSpec material;
    material.shader = shaped_strings(shape, "eaid://shaders/", {1, 1}).front();
    material.names = shaped_strings(shape, "name_", {kShapeBytes / 4, part_of(kShort, tables, 0)});
    material.uris = shaped_strings(shape, "eaid://textures/", {kShapeBytes / 4, part_of(kShort, tables, 1)});
    // One parameter per name and URI: the pools hold no string a parameter does not name.
    const std::size_t params = std::min(material.names.size(), material.uris.size());
    material.names.resize(params);
    material.uris.resize(params);
    for (std::size_t i = 0; i < params; ++i) material.params.push_back({.kind = 2, .name = i, .uri = i});
    return build_material(material, version);
}

// An SRV's one URI: of 8 KiB with one growing match, or made of matches throughout.
ByteVec srv_shape(Shape shape) {
    const Table parts{shape == Shape::long_texts ? kLongBytes : kShapeBytes, past_power_of_two(12)};
    std::string uri(kResourceUriScheme);
    for (const std::string& part : shaped_strings(shape, "", parts)) uri += part + "/";
    return test::build_srv(uri);
}

// Surface metadata: its one name (at most 255 bytes) beside as many rows as fill the payload.
ByteVec surface_shape(Shape shape) {
    test::SurfaceSpec surface;
    surface.version = 8;
    surface.name_field = shaped_strings(shape, "textures/", {1, 1, 200}).front() + ".mipmaps";
    surface.rows.resize(kShapeBytes / 25);
    return test::build_surface_metadata(surface);
}

// Every costly shape, with the rules it is renamed under.
std::vector<std::pair<RoutedPayload, std::array<std::uint8_t, 2>>> costly_shapes() {
    std::vector<std::pair<RoutedPayload, std::array<std::uint8_t, 2>>> out;
    for (const Shape shape : kShapes) {
        const auto add = [&](RoutedPayload p) { out.emplace_back(std::move(p), shape_rules(shape)); };
        add({"ContentRes", 1, 0, pkg_shape(shape)});
        add({"ContentRes", 1, 0, bxml_shape(shape)});
        add({"GfxMeshRes", test::kLegacyMesh, 0, mesh_shape(shape, test::kLegacyMesh)});
        add({"GfxMeshRes", test::kMeshV5, 0, mesh_shape(shape, test::kMeshV5)});
        add({"GfxMeshRes", test::kMeshV6, 1, mesh_shape(shape, test::kMeshV6)});
        add({"TerrainRes", 0x10000, 0, terrain_shape(shape)});
        add({"TerrainRes", 0x40000, 0, terrain_shape(shape)});
        add({"GfxModelRes", 0x20001, 0, model_shape(shape, false)});
        add({"ModelProxyRes", 2, 0, model_shape(shape, true)});
        add({"PVSObjIDRes", 1, 0, pvs_shape(shape)});
        add({"GfxMatBindRes", 3, 0, emb_shape(shape)});
        add({"GfxMaterialRes", 1, 0, material_shape(shape, 1)});
        add({"GfxMaterialRes", 2, 0, material_shape(shape, 2)});
        add({"GfxSRVResource", 2, 0, srv_shape(shape)});
        add({"GfxSurfaceRes", 8, 0, surface_shape(shape)});
    }
    return out;
}

// The share target reads the flags byte as its choice of rules and packing code: every payload
// kind under each rule, packed as its fragment is, and the costly shapes under every code and
// their rules.
void share_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    routed_seeds(out, kinds, [](const test::FragmentSpec& fragment) {
        std::array<std::uint8_t, kShareRuleCount> flags{};
        for (std::uint8_t i = 0; i < kShareRuleCount; ++i) flags[i] = share_flags(i, fragment.codec);
        return flags;
    });
    for (const auto& [p, shape_rules] : costly_shapes()) {
        const std::uint8_t route = adapter_route_index(p.payload, p.type_name, p.type_version, p.fragment_index);
        for (const std::uint8_t rules : shape_rules) {
            for (const std::uint8_t code : kShareCodes) {
                test::ByteWriter w;
                w.u8(route).u8(share_flags(rules, code)).bytes(p.payload);
                if (w.size() > kShareMaxInput) {
                    std::fprintf(stderr, "a %.*s seed of %zu bytes is longer than the share target reads\n",
                                 static_cast<int>(p.type_name.size()), p.type_name.data(), w.size());
                    std::exit(1);
                }
                out.add(std::move(w).take());
            }
        }
    }
}

// A small document whose root element is named `name`: renamed when the name holds "rock".
ByteVec named_document(std::string name) {
    return build_bxml(test::bxml_element(std::move(name), {{"kind", "spline"}}, {test::bxml_text_node("point")}));
}

// An archive of one SceneDataRes resource per '|'-separated part of `layout`, a fragment per
// letter. A capital is a document naming "rock", a small letter one that names nothing the rules
// rename; a letter's first fragment places its packed bytes and every later one points its record
// at the same range.
ByteVec reused_range_archive(std::string_view layout, std::uint8_t codec) {
    std::vector<test::EntrySpec> entries(1, test::entry("scene_0", "SceneDataRes", 1));
    std::map<char, std::pair<std::size_t, std::size_t>> placed;
    for (const char letter : layout) {
        if (letter == '|') {
            entries.push_back(test::entry("scene_" + std::to_string(entries.size()), "SceneDataRes", 1));
            continue;
        }
        const bool renamed = letter >= 'A' && letter <= 'Z';
        const std::string name = (renamed ? "rock_" : "stone_") + std::string(1, letter);
        std::vector<test::FragmentSpec>& fragments = entries.back().fragments;
        test::FragmentSpec fragment = test::fragment("DATA", named_document(name), codec);
        if (const auto first = placed.find(letter); first != placed.end()) {
            fragment.same_range_as = first->second;
        } else {
            placed.emplace(letter, std::pair{entries.size() - 1, fragments.size()});
        }
        fragments.push_back(std::move(fragment));
    }
    return archive_of(std::move(entries));
}

// An AISplineData pair [BXML, TSMD], its statistics the document's own, whose document's packed
// range two SceneDataRes resources read again, one of them beside another renamed document: the
// pair works its fragments out on its own, so the second reader shares the first one's outcome.
// Once more with a second pair whose records both point at the first one's ranges.
std::vector<ByteVec> reused_pair_archives(std::uint8_t codec) {
    const ByteVec document = named_document("rock_spline");
    const auto statistics = measure_tsmd(document);
    if (!statistics) {
        std::fprintf(stderr, "no TSMD for the spline seed: %s\n", statistics.error().text().c_str());
        std::exit(1);
    }
    const test::EntrySpec pair = test::entry("spline_0", "AISplineData", 1,
                                             {test::fragment("BXML", document, codec),
                                              test::fragment("TSMD", *statistics, codec)});
    test::FragmentSpec document_again = pair.fragments[0];
    document_again.same_range_as = std::pair<std::size_t, std::size_t>{0, 0};
    test::FragmentSpec statistics_again = pair.fragments[1];
    statistics_again.same_range_as = std::pair<std::size_t, std::size_t>{0, 1};
    const test::EntrySpec first_reader = test::entry(
        "scene_1", "SceneDataRes", 1, {document_again, test::fragment("DATA", named_document("rock_b"), codec)});
    const test::EntrySpec second_reader = test::entry("scene_2", "SceneDataRes", 1, {document_again});
    const test::EntrySpec pair_again = test::entry("spline_1", "AISplineData", 1, {document_again, statistics_again});
    return {archive_of({pair, first_reader, second_reader}),
            archive_of({pair, pair_again, first_reader, second_reader})};
}

void conversion_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    out.add(test::payload_kinds_archive(kinds));
    // One resource each: small inputs run fast and reach each adapter without the others.
    for (const PayloadKindResource& kind : kinds) out.add(test::payload_kinds_archive({kind}));
    // Changed packed ranges that several records read: first in one resource and later in
    // another, twice in one resource, as a resource's only change, among unchanged fragments.
    // The resource that reads a range again must come to the new bytes and hash the first one did.
    constexpr std::array kReusedLayouts = {"A|AB", "AB|BA", "BA|A", "AAB", "AuA|vAw", "A|uAv", "uAv|wAB", "A|A|AB"};
    for (const std::uint8_t codec : {test::kStored, test::kZlib, test::kZstd}) {
        for (const char* layout : kReusedLayouts) out.add(reused_range_archive(layout, codec));
        for (const ByteVec& archive : reused_pair_archives(codec)) out.add(archive);
    }
}

ByteVec adapter_input(std::string_view type_name, std::uint32_t type_version, Bytes payload,
                      std::uint8_t flags = 0) {
    test::ByteWriter w;
    w.u8(adapter_route_index(payload, type_name, type_version, 0)).u8(flags).bytes(payload);
    return std::move(w).take();
}

void shapes(const fs::path& root) {
    SeedWriter conversion(root, "fuzz_conversion", "shape_");
    // 64 resources whose one fragment is the same packed range, a 16 KiB document naming "rock".
    {
        const ByteVec doc =
            build_bxml(test::bxml_element("rock_scene", {}, {test::bxml_text_node(std::string(16000, 'p'))}));
        std::vector<test::EntrySpec> entries;
        for (int i = 0; i < 64; ++i) {
            test::EntrySpec e = test::entry("shared_" + std::to_string(i), "SceneDataRes", 1,
                                            {test::fragment("DATA", doc, test::kZstd)});
            if (i > 0) e.fragments[0].same_range_as = std::pair<std::size_t, std::size_t>{0, 0};
            entries.push_back(std::move(e));
        }
        conversion.add(archive_of(std::move(entries)));
    }
    // Eight resources of 128 KiB each that pack to almost nothing.
    {
        std::vector<test::EntrySpec> entries;
        for (int i = 0; i < 8; ++i) {
            entries.push_back(test::entry("wide_" + std::to_string(i), "OpaqueRes", 1,
                                          {test::fragment("DATA", ByteVec(128 * 1024, 0), test::kZstd)}));
        }
        conversion.add(archive_of(std::move(entries)));
    }

    SeedWriter adapter(root, "fuzz_adapter", "shape_");
    // A document of 4000 renamed texts.
    test::BxmlNode root_node = test::bxml_element("root");
    for (int i = 0; i < 4000; ++i) root_node.children.push_back(test::bxml_text_node("rock" + std::to_string(i)));
    const ByteVec renamed_texts = build_bxml(root_node);
    adapter.add(adapter_input("ContentRes", 1, renamed_texts));
    // A version 1 material whose 2048 parameters all name one 2 KiB string.
    {
        test::MaterialSpec m;
        m.names = {"rock" + std::string(2048, 'n')};
        m.params.assign(2048, test::MaterialParam{});
        adapter.add(adapter_input("GfxMaterialRes", 1, test::build_material(m, 1)));
    }

    // The payloads that allocated far more than their share: a pool listed 128 times, an
    // attribute count no record can hold; and the document of renamed texts. The flags pick the
    // target's rules: 7 renames "hero", 0 "rock".
    SeedWriter share(root, "fuzz_share", "shape_");
    share.add(adapter_input("ContentRes", 1, test::repeated_pool_pkg(2048), 7));
    share.add(adapter_input("ContentRes", 1, test::attribute_count_bxml(), 7));
    share.add(adapter_input("ContentRes", 1, renamed_texts, 0));
}

}  // namespace
}  // namespace vantrell::fuzz

int main(int argc, char** argv) {
    using namespace vantrell::fuzz;
    if (argc == 3 && std::string(argv[1]) == "--shapes") {
        shapes(argv[2]);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR | make_fuzz_seeds --shapes OUT_DIR\n");
        return 2;
    }
    const std::vector<vantrell::test::PayloadKindResource> kinds = vantrell::test::every_payload_kind();
    const fs::path root = argv[1];
    struct Target {
        const char* name;
        void (*build)(SeedWriter&, const std::vector<vantrell::test::PayloadKindResource>&);
    };
    for (const Target& target : {Target{"fuzz_archive", archive_seeds}, Target{"fuzz_fragment", fragment_seeds},
                                 Target{"fuzz_adapter", adapter_seeds}, Target{"fuzz_conversion", conversion_seeds},
                                 Target{"fuzz_share", share_seeds}}) {
        SeedWriter out(root, target.name);
        target.build(out, kinds);
        std::printf("%s: %zu seeds\n", target.name, out.count());
    }
    return 0;
}
