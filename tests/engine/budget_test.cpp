// The decode budget: its shares and kept bytes, the share each adapter's rewrite and validation
// take, measured against what they allocate, and what the analysis keeps counted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.hpp"
#include "engine/analysis.hpp"
#include "engine/budget.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"
#include "support/alloc_counter.hpp"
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

namespace vantrell::test {
namespace {

ByteVec archive_of(std::vector<EntrySpec> entries) {
    ArchiveSpec spec;
    spec.entries = std::move(entries);
    return build_archive(spec).bytes;
}

std::uint64_t share_of(Bytes payload, std::string_view type_name, std::uint32_t type_version, const Rules& rules) {
    return rewrite_share(payload, rewrite_cost(payload, type_name, type_version, 0), type_version, rules,
                         kDecodeBudgetBytes, kZstd);
}

TEST(DecodeBudget, SharesAreCutToTheBudgetAndGrowOnlyWhenFree) {
    DecodeBudget budget(100);
    {
        DecodeBudget::Grant a = budget.take(60);
        DecodeBudget::Grant b = budget.take(30);
        EXPECT_EQ(budget.in_use(), 90u);
        EXPECT_FALSE(a.try_grow(20));   // only 10 are free
        EXPECT_FALSE(a.try_grow(500));  // cut to 40 more, still not free
        EXPECT_EQ(a.bytes(), 60u);
        EXPECT_EQ(budget.in_use(), 90u);  // a refused growth takes nothing
        b.release();
        EXPECT_EQ(budget.in_use(), 60u);
        EXPECT_TRUE(a.try_grow(500));
        EXPECT_EQ(a.bytes(), 100u);
        EXPECT_EQ(budget.in_use(), 100u);
        // The share goes with the grant and is still counted once.
        DecodeBudget::Grant moved = std::move(a);
        EXPECT_EQ(budget.in_use(), 100u);
        moved.release();
        EXPECT_EQ(budget.in_use(), 0u);
        b = budget.take(40);
        EXPECT_EQ(budget.in_use(), 40u);
    }
    // Dropping the grants gave back the one share still held, and the released ones nothing more.
    EXPECT_EQ(budget.in_use(), 0u);
    {
        DecodeBudget::Grant whole = budget.take(1000);
        EXPECT_EQ(whole.bytes(), 100u);
        EXPECT_EQ(budget.in_use(), 100u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, ALargeShareWaitsUntilTheOthersAreGivenBack) {
    DecodeBudget budget(100);
    DecodeBudget::Grant held = budget.take(30);
    std::atomic<bool> taken = false;
    std::thread large([&] {
        DecodeBudget::Grant all = budget.take(250);
        taken = true;
        EXPECT_EQ(budget.in_use(), 100u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    held.release();
    large.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, KeptBytesLeaveLessForSharesDownToOneAtATime) {
    DecodeBudget budget(100);
    DecodeBudget::Grant a = budget.take(20);
    budget.keep(70);
    EXPECT_EQ(budget.left(), 30u);
    EXPECT_TRUE(a.try_grow(20));
    EXPECT_EQ(a.bytes(), 30u);  // cut to what is left
    EXPECT_EQ(budget.in_use(), 30u);
    a.release();
    {
        DecodeBudget::Grant b = budget.take(500);
        EXPECT_EQ(b.bytes(), 30u);  // cut to what is left
    }
    budget.keep(1000);
    EXPECT_EQ(budget.left(), 1u);
    // Everything is kept: a share is one byte, and it is still given while nothing else is held.
    DecodeBudget::Grant c = budget.take(500);
    EXPECT_EQ(c.bytes(), 1u);
    EXPECT_EQ(budget.in_use(), 1u);
}

TEST(DecodeBudget, ChangeRecordsStayCountedOnceTheirJobIsDone) {
    // The records of a rewrite go on into the report, so the budget keeps counting them; the
    // job's shares are all given back.
    constexpr std::uint64_t kTexts = 20000;
    std::vector<BxmlNode> texts(kTexts, bxml_text_node("hero"));
    const ByteVec archive =
        archive_of({entry("doc", "AIData", 1, {fragment("DATA", build_bxml(bxml_element("root", {}, std::move(texts))), kZstd)})});
    auto parsed = parse_archive(archive);
    ASSERT_TRUE(parsed);
    const std::vector<std::string> identifiers = {"doc"};
    const Rules rules = make_rules({"hero"}, "villain");
    Progress progress;
    const EngineHooks hooks;
    DecodeBudget budget(kDecodeBudgetBytes);
    const AnalysisInputs in{archive, identifiers, rules, progress, hooks, &budget, nullptr};
    auto result = analyze_resource(0, parsed->entries[0], in);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(result->report.fragments.at(0).changes.size(), kTexts);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_GE(budget.capacity() - budget.left(), kTexts * 24);
}

using alloc_counter::peak_during;

struct ShareCase {
    std::string name;
    ByteVec payload;
    std::string type_name;
    std::uint32_t type_version;
    Rules rules;
};

// Every adapter on a payload of many renamed fields, each growing ("rock" becomes "granite"),
// and the shapes whose growth is their own: a document of one-letter texts, every one renamed;
// a document whose renamed values all differ, so each change keeps texts of its own; a mesh
// whose one renamed URI sits beside a MiB of 0 bytes.
std::vector<ShareCase> share_cases() {
    constexpr int kStrings = 4000;
    const Rules rock = make_rules({"rock"}, "granite");
    const auto numbered = [](std::string_view stem, int i) { return std::string(stem) + std::to_string(i); };
    std::vector<ShareCase> cases;

    std::vector<BxmlNode> letters(5 * kStrings, bxml_text_node("x"));
    std::vector<BxmlNode> values;
    for (int i = 0; i < kStrings; ++i) values.push_back(bxml_element("p", {{"ref", numbered("rock_", i)}}));
    cases.push_back({"BXML, every text renamed", build_bxml(bxml_element("root", {}, std::move(letters))), "AIData", 1,
                     make_rules({"x"}, "yyy")});
    cases.push_back({"BXML, distinct values", build_bxml(bxml_element("root", {}, std::move(values))), "AIData", 1, rock});
    // What every document's rewrite makes whatever its size must fit the smallest share too.
    cases.push_back({"BXML, one text", build_bxml(bxml_element("root", {}, {bxml_text_node("rock")})), "AIData", 1, rock});
    cases.push_back({"BXML, one long text",
                     build_bxml(bxml_element("root", {}, {bxml_text_node("rock" + std::string(1000, 'x'))})), "AIData",
                     1, rock});

    PkgBuilder pkg;
    std::vector<std::string> pkg_texts;
    for (int i = 0; i < kStrings; ++i) pkg_texts.push_back(numbered("rock_", i));
    const std::size_t pool = pkg.add_string_pool(pkg_texts);
    std::vector<std::uint32_t> refs;
    for (int i = 0; i < kStrings; ++i) refs.push_back(pkg.string_ref(pool, static_cast<std::size_t>(i)));
    pkg.set_root(PkgBuilder::node_ref(pkg.add_array(refs)));
    cases.push_back({"PKG", pkg.build(), "PkgDataRes", 1, rock});

    std::vector<std::string> uris;
    for (int i = 0; i < kStrings; ++i) uris.push_back(numbered("eaid://rock/", i));
    cases.push_back({"Terrain", terrain_payload(uris).build(), "TerrainRes", 0x10000, rock});

    EmbPayload emb;
    for (int i = 0; i < kStrings; ++i) {
        emb.bindings.push_back({numbered("rock_bind_", i), static_cast<std::size_t>(i)});
        emb.targets.push_back(numbered("eaid://materials/rock_", i));
    }
    cases.push_back({"EMB", emb.build(), "GfxMatBindRes", 3, rock});

    std::vector<PvsRecord> records;
    for (int i = 0; i < kStrings; ++i) records.push_back(pvs_record(numbered("rock_", i), true));
    cases.push_back({"PVS", build_pvs(records), "PVSObjIDRes", 1, rock});

    MaterialSpec material;
    material.shader = "eaid://shaders/rock_lit";
    for (int i = 0; i < kStrings; ++i) {
        material.names.push_back(numbered("rock_name_", i));
        material.uris.push_back(numbered("eaid://textures/rock_", i));
        material.params.push_back({.kind = 2, .name = static_cast<std::size_t>(i), .uri = static_cast<std::size_t>(i)});
    }
    cases.push_back({"Material 1", build_material(material, 1), "GfxMaterialRes", 1, rock});
    cases.push_back({"Material 2", build_material(material, 2), "GfxMaterialRes", 2, rock});

    MeshSpec mesh;
    for (int i = 0; i < kStrings; ++i) mesh.vertex_uris.push_back(numbered("eaid://vb/rock_", i));
    mesh.index_uris = {"eaid://ib/rock"};
    mesh.material_uris = {"mat/rock"};
    mesh.tail = ByteVec(std::size_t{1} << 16, 0x5A);
    cases.push_back({"Mesh", build_mesh(mesh), "GfxMeshRes", kMeshV5, rock});
    MeshSpec beside_zeros;
    beside_zeros.vertex_uris = {"eaid://rock/vertices"};
    beside_zeros.index_uris = {"eaid://plain/indices"};
    beside_zeros.lead_in = ByteVec(std::size_t{1} << 20, 0);
    cases.push_back({"Mesh beside 0 bytes", build_mesh(beside_zeros), "GfxMeshRes", kMeshV5, rock});

    ModelSpec model;
    model.lod_count = 1;
    ModelSpec proxy;
    proxy.proxy = true;
    for (int i = 0; i < kStrings; ++i) {
        model.mesh_uris.push_back(numbered("eaid://meshes/rock_", i));
        model.nodes.push_back({static_cast<std::size_t>(i), kNoParentNode});
        model.names.push_back(numbered("rock_node_", i));
    }
    proxy.nodes = model.nodes;
    proxy.names = model.names;
    cases.push_back({"Model", build_model(model), "GfxModelRes", 0x20001, rock});
    cases.push_back({"Model proxy", build_model(proxy), "ModelProxyRes", 2, rock});

    cases.push_back({"SRV", build_srv("eaid://textures/rock_d"), "GfxSRVResource", 2, rock});
    return cases;
}

TEST(DecodeBudget, ARewriteAllocatesNoMoreThanItsShare) {
    for (const ShareCase& c : share_cases()) {
        // What a changed fragment's work allocates: the rewrite, then, with it still held, the
        // new bytes validated and packed.
        bool packed = false;
        ByteVec rebuilt;
        const std::uint64_t peak = peak_during([&] {
            auto rewrite = rewrite_payload(c.payload, c.type_name, c.type_version, 0, c.rules);
            ASSERT_TRUE(rewrite) << c.name << ": " << rewrite.error().text();
            ASSERT_FALSE(rewrite->changes.empty()) << c.name;
            if (!validate_payload(rewrite->bytes, c.type_name, c.type_version, 0)) return;
            packed = encode_fragment(rewrite->bytes, kZstd).has_value();
            rebuilt = std::move(rewrite->bytes);
        });
        ASSERT_TRUE(packed) << c.name;
        EXPECT_LE(c.payload.size() + peak, share_of(c.payload, c.type_name, c.type_version, c.rules)) << c.name;

        // The verification's validation of the bytes read back.
        const std::uint64_t check_peak = peak_during(
            [&] { EXPECT_TRUE(validate_payload(rebuilt, c.type_name, c.type_version, 0)) << c.name; });
        const RewriteCost cost = rewrite_cost(rebuilt, c.type_name, c.type_version, 0);
        EXPECT_LE(rebuilt.size() + check_peak, validation_share(rebuilt, cost, c.type_version)) << c.name;
    }
}

TEST(DecodeBudget, ALargeBinaryPayloadTakesNoFarLargerShareThanItsRewriteHolds) {
    // A mesh with one renamed vertex buffer URI before 16 MiB of vertex data, every other byte
    // 0: its share must stay close to what it holds, or large meshes are analysed one at a time.
    MeshSpec mesh;
    mesh.vertex_uris = {"eaid://vb/red_bay"};
    mesh.index_uris = {"eaid://ib/red_bay"};
    mesh.tail.resize(std::size_t{16} << 20);
    for (std::size_t i = 0; i < mesh.tail.size(); i += 2) mesh.tail[i] = static_cast<std::uint8_t>(i / 2 | 1);
    const ByteVec payload = build_mesh(mesh);
    const Rules rules = make_rules({"red_bay"}, "blue_bay_long");
    ByteVec rebuilt;
    const std::uint64_t peak = peak_during([&] {
        auto rewrite = rewrite_payload(payload, "GfxMeshRes", kMeshV5, 0, rules);
        ASSERT_TRUE(rewrite) << rewrite.error().text();
        ASSERT_TRUE(validate_payload(rewrite->bytes, "GfxMeshRes", kMeshV5, 0));
        ASSERT_TRUE(encode_fragment(rewrite->bytes, kZstd));
        rebuilt = std::move(rewrite->bytes);
    });
    EXPECT_LE(share_of(payload, "GfxMeshRes", kMeshV5, rules), 4 * (payload.size() + peak));
    const std::uint64_t check_peak =
        peak_during([&] { ASSERT_TRUE(validate_payload(rebuilt, "GfxMeshRes", kMeshV5, 0)); });
    EXPECT_LE(validation_share(rebuilt, rewrite_cost(rebuilt, "GfxMeshRes", kMeshV5, 0), kMeshV5),
              4 * (rebuilt.size() + check_peak));
}

TEST(DecodeBudget, ARewriteShareCountsWhatTheRulesChange) {
    // Pairs of payloads and rules whose rewrites rename the same fields and grow the output
    // alike, so their shares are equal; and pairs where the first renames fewer, so its share is
    // smaller.
    std::vector<BxmlNode> mixed, lower, upper;
    for (int i = 0; i < 1000; ++i) {
        mixed.push_back(bxml_text_node(i % 3 == 0 ? "hero" : i % 3 == 1 ? "Hero" : "HERO"));
        lower.push_back(bxml_text_node("hero"));
        upper.push_back(bxml_text_node("HERO"));
    }
    const ByteVec mixed_doc = build_bxml(bxml_element("root", {}, std::move(mixed)));
    const ByteVec lower_doc = build_bxml(bxml_element("root", {}, std::move(lower)));
    const ByteVec upper_doc = build_bxml(bxml_element("root", {}, std::move(upper)));
    struct Pair {
        std::string name;
        const ByteVec& a;
        Rules a_rules;
        const ByteVec& b;
        Rules b_rules;
        bool equal;
    };
    const std::vector<Pair> pairs = {
        // The output grows by what the target adds to the shortest source, whichever comes first.
        {"the shortest source sets the growth", lower_doc, make_rules({"heroic_deeds", "hero"}, "villain_hero"),
         lower_doc, make_rules({"hero"}, "villain_hero"), true},
        {"in any order", lower_doc, make_rules({"hero", "heroic_deeds"}, "villain_hero"), lower_doc,
         make_rules({"hero"}, "villain_hero"), true},
        // Under rules that ignore the case, "Hero" and "HERO" start a source as "hero" does.
        {"either case", mixed_doc, make_rules({"hero"}, "villain", true), lower_doc, make_rules({"hero"}, "villain"),
         true},
        {"only the case given", mixed_doc, make_rules({"hero"}, "villain"), lower_doc, make_rules({"hero"}, "villain"),
         false},
        // A source equal to the target apart from the case still changes every text in another case.
        {"a source equal to the target but for the case", upper_doc, make_rules({"HERO"}, "hero", true), upper_doc,
         make_rules({"HERO"}, "hera", true), true},
        // Only the case changes, and every text in another case is still renamed.
        {"a source equal to the target, ignoring the case", upper_doc, make_rules({"hero"}, "hero", true), upper_doc,
         make_rules({"hero"}, "hera", true), true},
        {"a source equal to the target, case-sensitive", lower_doc, make_rules({"hero"}, "hero"), lower_doc,
         make_rules({"nowhere"}, "hero"), true},
    };
    for (const Pair& p : pairs) {
        const std::uint64_t a = share_of(p.a, "AIData", 1, p.a_rules);
        const std::uint64_t b = share_of(p.b, "AIData", 1, p.b_rules);
        if (p.equal) {
            EXPECT_EQ(a, b) << p.name;
        } else {
            EXPECT_LT(a, b) << p.name;
        }
    }
}

// Analyses every resource of the archive in order, on one thread, under the budget.
std::vector<ResourceResult> analyze_all(const ByteVec& archive, const Rules& rules, DecodeBudget& budget,
                                        const EngineHooks& hooks = {}) {
    auto parsed = parse_archive(archive);
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    std::vector<std::string> identifiers;
    for (const ErpEntry& e : parsed->entries) identifiers.push_back(e.identifier);
    Progress progress;
    SharedRanges shared(*parsed);
    const AnalysisInputs in{archive, identifiers, rules, progress, hooks, &budget, &shared};
    std::vector<ResourceResult> results;
    for (std::uint64_t i = 0; i < parsed->entries.size(); ++i) {
        auto result = analyze_resource(i, parsed->entries[i], in);
        EXPECT_TRUE(result) << result.error().text();
        if (result) results.push_back(std::move(*result));
    }
    return results;
}

std::uint64_t kept(const DecodeBudget& budget) { return budget.capacity() - budget.left(); }

ByteVec document_of(std::string_view text, int count) {
    return build_bxml(bxml_element("root", {}, std::vector<BxmlNode>(static_cast<std::size_t>(count), bxml_text_node(std::string(text)))));
}

TEST(DecodeBudget, ChangeRecordsKeptBySeveralJobsAddUp) {
    // Three documents of their own, each renamed: the budget keeps the records of all three.
    const ByteVec archive = archive_of({entry("a", "AIData", 1, {fragment("DATA", document_of("hero", 3000), kZstd)}),
                                        entry("b", "AIData", 1, {fragment("DATA", document_of("hero_x", 5000), kZstd)}),
                                        entry("c", "AIData", 1, {fragment("DATA", document_of("a hero", 7000), kZstd)})});
    DecodeBudget budget(kDecodeBudgetBytes);
    const std::vector<ResourceResult> results = analyze_all(archive, make_rules({"hero"}, "villain"), budget);
    ASSERT_EQ(results.size(), 3u);
    std::uint64_t records = 0;
    for (const ResourceResult& r : results) records += r.report.fragments.at(0).changes.held_bytes();
    EXPECT_GE(records, (3000 + 5000 + 7000) * 24);
    EXPECT_EQ(kept(budget), records);
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, ChangeRecordsThatSeveralResourcesShareAreKeptOnce) {
    // Four resources point at one packed range: one rewrite, one list of records in every report.
    std::vector<EntrySpec> entries;
    for (int i = 0; i < 4; ++i) {
        entries.push_back(entry("res_" + std::to_string(i), "AIData", 1, {fragment("DATA", document_of("hero", 4000), kZstd)}));
        if (i > 0) entries.back().fragments[0].same_range_as = std::pair{0, 0};
    }
    DecodeBudget budget(kDecodeBudgetBytes);
    const std::vector<ResourceResult> results = analyze_all(archive_of(entries), make_rules({"hero"}, "villain"), budget);
    ASSERT_EQ(results.size(), 4u);
    const ChangeList& records = results[0].report.fragments.at(0).changes;
    ASSERT_EQ(records.size(), 4000u);
    for (const ResourceResult& r : results) EXPECT_EQ(r.report.fragments.at(0).changes, records);
    EXPECT_EQ(kept(budget), records.held_bytes());
}

TEST(DecodeBudget, ACompanionPairThatStartsOverKeepsItsRecordsOnce) {
    // An AISplineData resource of two documents, held under one share as a companion pair is.
    // Once the first is rewritten, the rest of the budget is taken, so the share cannot grow for
    // the second and the pair starts over; the taken rest is given back as soon as it waits.
    const ByteVec archive = archive_of({entry(
        "spline", "AISplineData", 1,
        {fragment("BXML", document_of("hero", 3000), kZstd), fragment("BXML", document_of("a hero", 2000), kZstd)})});
    const Rules rules = make_rules({"hero"}, "villain");

    DecodeBudget::Grant* rest = nullptr;
    int waits = 0;
    DecodeBudget budget(kDecodeBudgetBytes, [&](const BudgetWait&) {
        ++waits;
        if (rest) rest->release();
    });
    DecodeBudget::Grant taken;
    rest = &taken;
    bool took = false;
    EngineHooks hooks;
    hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t k) {
        if (where != Checkpoint::analysis_decode || k != 1 || took) return;
        took = true;
        taken = budget.take(budget.left() - budget.in_use());
    };
    const std::vector<ResourceResult> results = analyze_all(archive, rules, budget, hooks);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(took);
    EXPECT_EQ(waits, 1);
    const auto& fragments = results[0].report.fragments;
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(fragments[0].changes.size(), 3000u);
    EXPECT_EQ(kept(budget), fragments[0].changes.held_bytes() + fragments[1].changes.held_bytes());
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, AJobHoldsNoNewBytesOutsideItsShareWhileItTakesItsNextOne) {
    // A resource of two renamed documents: once the first is rewritten and packed, its share is
    // given back, and nothing of its new bytes may stay beside the share the second one takes.
    // The resource's hash still covers both new documents.
    const ByteVec first = document_of("hero", 20000);
    const ByteVec second = document_of("a hero", 100);
    const Rules rules = make_rules({"hero"}, "villain");
    const ByteVec archive =
        archive_of({entry("doc", "AIData", 1, {fragment("DATA", first, kZstd), fragment("DATA", second, kZstd)})});
    auto renamed_first = rewrite_payload(first, "AIData", 1, 0, rules);
    auto renamed_second = rewrite_payload(second, "AIData", 1, 1, rules);
    ASSERT_TRUE(renamed_first && renamed_second);
    DecodeBudget budget(kDecodeBudgetBytes);
    std::optional<std::uint64_t> held_at_second;
    std::uint64_t before = 0;
    EngineHooks hooks;
    hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t k) {
        if (where == Checkpoint::analysis_start) before = alloc_counter::current();
        if (where == Checkpoint::analysis_decode && k == 1 && !held_at_second) {
            held_at_second = alloc_counter::current() - std::min(before, alloc_counter::current());
        }
    };
    const std::vector<ResourceResult> results = analyze_all(archive, rules, budget, hooks);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(held_at_second);
    // What stays beside the first document's change records, which the budget keeps, is its
    // packed bytes and the job's own few: far less than the new document.
    const std::uint64_t records = results[0].report.fragments.at(0).changes.held_bytes();
    EXPECT_LT(*held_at_second - std::min(records, *held_at_second), renamed_first->bytes.size() / 4);
    Md5 digest;
    digest.update(renamed_first->bytes);
    digest.update(renamed_second->bytes);
    ASSERT_TRUE(results[0].new_digest);
    EXPECT_EQ(*results[0].new_digest, digest.finish());
}

using BudgetConversionTest = ConversionTest;

TEST(DecodeBudget, AHeldPayloadFreesItsBytesBeforeItsShareComesBack) {
    // A job woken by a share given back allocates under it at once, so whichever way a held
    // payload lets go (reset, assigned over, destroyed), its bytes must be gone by then.
    const std::vector<std::pair<std::string, std::function<void(std::optional<HeldPayload>&)>>> ways = {
        {"reset", [](std::optional<HeldPayload>& held) { held->reset(); }},
        {"assigned over", [](std::optional<HeldPayload>& held) { *held = HeldPayload(); }},
        {"destroyed", [](std::optional<HeldPayload>& held) { held.reset(); }},
    };
    constexpr std::size_t kBytes = std::size_t{1} << 20;
    for (const auto& [name, let_go] : ways) {
        std::uint64_t baseline = 0;
        std::optional<std::uint64_t> held_then;
        DecodeBudget budget(kBytes, {}, [&](std::uint64_t) { held_then = alloc_counter::current() - baseline; });
        std::optional<HeldPayload> held(std::in_place);
        baseline = alloc_counter::current();
        held->grant = budget.take(kBytes);
        held->payload = FragmentPayload(ByteVec(kBytes, 1));
        let_go(held);
        ASSERT_TRUE(held_then) << name;
        EXPECT_LT(*held_then, kBytes / 2) << name;
        EXPECT_EQ(budget.in_use(), 0u) << name;
    }
}

using BudgetConversionTest = ConversionTest;

TEST_F(BudgetConversionTest, AShareIsGivenBackOnlyOnceTheBytesItCountsAreFreed) {
    // One worker, so that whenever an analysis share comes back, all that the budget no longer
    // counts must be gone: a job woken by it would allocate beside bytes still held. The resource
    // has an unchanged document before two renamed ones, so its hash decodes the first again.
    // (The verification's own reads go on beside the output's digest, whose thread allocates as
    // it pleases; its shares are held the same way.)
    const ByteVec plain = document_of("plain", 40000);
    const ByteVec archive = archive_of({entry("doc", "AIData", 1,
                                              {fragment("DATA", plain, kZstd),
                                               fragment("DATA", document_of("hero", 40000), kZstd),
                                               fragment("DATA", document_of("a hero", 20000), kZlib)})});
    // The few allocations of the stage's own that outlive a share: the packed bytes, the
    // report's records, the read-back's buffers.
    const std::uint64_t slack = plain.size() / 4;
    std::uint64_t baseline = 0;
    std::uint64_t worst = 0;
    std::uint64_t give_backs = 0;
    EngineHooks hooks;
    bool analysing = false;
    hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t) {
        if (where == Checkpoint::analysis_start) baseline = alloc_counter::current();
        if (where == Checkpoint::analysis_start || where == Checkpoint::analysis_done) {
            analysing = where == Checkpoint::analysis_start;
        }
    };
    hooks.after_budget_give_back = [&](std::uint64_t counted) {
        if (!analysing) return;
        ++give_backs;
        const std::uint64_t now = alloc_counter::current();
        worst = std::max(worst, now - std::min(now, baseline + counted));
    };
    auto outcome = convert(archive, make_rules({"hero"}, "villain"), hooks, 1);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_GE(give_backs, 3u);
    EXPECT_LE(worst, slack);
}

}  // namespace
}  // namespace vantrell::test
