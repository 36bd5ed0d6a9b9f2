// Writes the starting inputs of every fuzz target, built with the test fixtures' builders:
// make_fuzz_seeds OUT_DIR creates OUT_DIR/<target>/ with one file per seed.
// make_fuzz_seeds --shapes OUT_DIR writes small versions of the costly archive shapes (shared
// packed ranges, many large fragments, many renamed strings, many references to one long name)
// as OUT_DIR/<target>/shape_*, the regression inputs kept under fuzz/regressions/.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/adapter_input.hpp"
#include "payload/bxml.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/bytes.hpp"
#include "support/material_builder.hpp"
#include "support/payload_kinds.hpp"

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

void adapter_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    for (const PayloadKindResource& kind : kinds) {
        for (std::size_t k = 0; k < kind.entry.fragments.size(); ++k) {
            const std::uint8_t route = adapter_route_index(kind.entry.type_name, kind.entry.type_version, k);
            for (const std::uint8_t flags : {std::uint8_t{0}, kIgnoreCaseFlag}) {
                test::ByteWriter w;
                w.u8(route).u8(flags).bytes(kind.entry.fragments[k].payload);
                out.add(std::move(w).take());
            }
        }
    }
}

// The share target reads the flags byte as its choice of rules: every payload under each.
constexpr std::uint8_t kShareRuleChoices = 8;

void share_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    for (const PayloadKindResource& kind : kinds) {
        for (std::size_t k = 0; k < kind.entry.fragments.size(); ++k) {
            const std::uint8_t route = adapter_route_index(kind.entry.type_name, kind.entry.type_version, k);
            for (std::uint8_t rules = 0; rules < kShareRuleChoices; ++rules) {
                test::ByteWriter w;
                w.u8(route).u8(rules).bytes(kind.entry.fragments[k].payload);
                out.add(std::move(w).take());
            }
        }
    }
}

void conversion_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    out.add(test::payload_kinds_archive(kinds));
    // One resource each: small inputs run fast and reach each adapter without the others.
    for (const PayloadKindResource& kind : kinds) out.add(test::payload_kinds_archive({kind}));
}

ByteVec adapter_input(std::string_view type_name, std::uint32_t type_version, Bytes payload,
                      std::uint8_t flags = 0) {
    test::ByteWriter w;
    w.u8(adapter_route_index(type_name, type_version, 0)).u8(flags).bytes(payload);
    return std::move(w).take();
}

// A PKG whose pool directory lists its one string pool 128 times: "hero" and `empty` empty
// records, behind a root array that names "hero".
ByteVec repeated_pool_pkg(std::uint32_t empty) {
    constexpr std::uint32_t kListings = 128;
    constexpr std::uint32_t kDirectory = 32;
    constexpr std::uint32_t kPool = (kDirectory + 8 + 4 * kListings + 15) / 16 * 16;
    test::ByteWriter w;
    w.bytes(as_bytes("!pkg")).u32(0).u32(0x80000010).u32(0x80000000 | kDirectory);  // magic, word, root, directory
    w.bytes(as_bytes("!ili")).u32(1).u32(0);  // the root array: one reference, pool 0's first record
    w.bytes(ByteVec(kDirectory - 28, 0));
    w.bytes(as_bytes("!vca")).u32(kListings);
    for (std::uint32_t i = 0; i < kListings; ++i) w.u32(0x80000000 | kPool);
    w.bytes(ByteVec(kPool - (kDirectory + 8 + 4 * kListings), 0));
    w.bytes(as_bytes("!sbi")).u32(6 + 2 * empty);  // tag, record area size
    w.u8(4).bytes(as_bytes("hero")).u8(0);
    for (std::uint32_t i = 0; i < empty; ++i) w.u8(0).u8(0);
    return std::move(w).take();
}

// A BXML element that claims 65535 attributes and holds none.
ByteVec attribute_count_bxml() {
    test::ByteWriter w;
    w.bytes(as_bytes(kBxmlMagic));
    w.u16(0).u8(0).u8(0).u16(0xFFFF).bytes(as_bytes("hero")).u8(0);  // length, element start, flags, count, name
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
    {
        test::BxmlNode root_node = test::bxml_element("root");
        for (int i = 0; i < 4000; ++i) root_node.children.push_back(test::bxml_text_node("rock" + std::to_string(i)));
        adapter.add(adapter_input("ContentRes", 1, build_bxml(root_node)));
    }
    // A version 1 material whose 2048 parameters all name one 2 KiB string.
    {
        test::MaterialSpec m;
        m.names = {"rock" + std::string(2048, 'n')};
        m.params.assign(2048, test::MaterialParam{});
        adapter.add(adapter_input("GfxMaterialRes", 1, test::build_material(m, 1)));
    }

    // Each adapter shape under the share target too, and the payloads that allocated far more
    // than their share: a pool listed 128 times, an attribute count no record can hold. The
    // flags pick the target's rules: 7 renames "hero".
    SeedWriter share(root, "fuzz_share", "shape_");
    share.add(adapter_input("ContentRes", 1, repeated_pool_pkg(2048), 7));
    share.add(adapter_input("ContentRes", 1, attribute_count_bxml(), 7));
    {
        test::BxmlNode root_node = test::bxml_element("root");
        for (int i = 0; i < 4000; ++i) root_node.children.push_back(test::bxml_text_node("rock" + std::to_string(i)));
        share.add(adapter_input("ContentRes", 1, build_bxml(root_node), 5));
    }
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
