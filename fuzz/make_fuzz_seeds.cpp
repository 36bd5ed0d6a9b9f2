// Writes the starting inputs of every fuzz target, built with the test fixtures' builders:
// make_fuzz_seeds OUT_DIR creates OUT_DIR/<target>/ with one file per seed.
// make_fuzz_seeds --shapes OUT_DIR writes small versions of the costly archive shapes (shared
// packed ranges, many large fragments, many renamed strings, many references to one long name)
// as OUT_DIR/<target>/shape_*, the regression inputs kept under fuzz/regressions/.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fuzz/adapter_input.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/bytes.hpp"
#include "support/material_builder.hpp"
#include "support/payload_kinds.hpp"
#include "support/pkg_builder.hpp"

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

// Every payload of every kind behind its route byte, once with each flags byte given.
void routed_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds, std::span<const std::uint8_t> flags) {
    for (const PayloadKindResource& kind : kinds) {
        for (std::size_t k = 0; k < kind.entry.fragments.size(); ++k) {
            const ByteVec& payload = kind.entry.fragments[k].payload;
            const std::uint8_t route = adapter_route_index(payload, kind.entry.type_name, kind.entry.type_version, k);
            for (const std::uint8_t f : flags) {
                test::ByteWriter w;
                w.u8(route).u8(f).bytes(payload);
                out.add(std::move(w).take());
            }
        }
    }
}

void adapter_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    constexpr std::array<std::uint8_t, 2> kFlags = {0, kIgnoreCaseFlag};
    routed_seeds(out, kinds, kFlags);
}

// The share target reads the flags byte as its choice of rules: every payload under each.
void share_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    std::array<std::uint8_t, kShareRuleCount> choices{};
    for (std::uint8_t i = 0; i < kShareRuleCount; ++i) choices[i] = i;
    routed_seeds(out, kinds, choices);
}

void conversion_seeds(SeedWriter& out, const std::vector<PayloadKindResource>& kinds) {
    out.add(test::payload_kinds_archive(kinds));
    // One resource each: small inputs run fast and reach each adapter without the others.
    for (const PayloadKindResource& kind : kinds) out.add(test::payload_kinds_archive({kind}));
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
