// Per-resource analysis seen through whole conversions: which fragments change, the TSMD
// companion of AISplineData, preserved mipmap names and the resource hashes.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.hpp"
#include "engine/analysis.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/mesh_builder.hpp"
#include "support/srv_builder.hpp"
#include "support/terrain_builder.hpp"

// Every allocation through operator new in this binary is counted, so a test can see the most
// a call held at once.
namespace {
std::atomic<std::int64_t> allocated_now{0};
std::atomic<std::int64_t> allocated_peak{0};

void* counted_allocation(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const auto now = allocated_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = allocated_peak.load();
    while (now > peak && !allocated_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_release(void* p) noexcept {
    if (!p) return;
    allocated_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace vantrell::test {
namespace {

using AnalysisTest = ConversionTest;

ByteVec archive_of(std::vector<EntrySpec> entries) {
    ArchiveSpec spec;
    spec.entries = std::move(entries);
    return build_archive(spec).bytes;
}

ByteVec spline_document(std::string_view value) {
    return build_bxml(bxml_element("spline", {{"ref", std::string(value)}}, {bxml_text_node("point")}));
}

ByteVec stats_of(Bytes document) {
    auto stats = measure_tsmd(document);
    EXPECT_TRUE(stats) << stats.error().text();
    return stats ? *stats : ByteVec{};
}

// An AISplineData resource [BXML, TSMD] whose TSMD is the stored document's own.
EntrySpec spline_entry(std::string id, const ByteVec& document, std::uint8_t codec = kZstd) {
    return entry(std::move(id), "AISplineData", 1,
                 {fragment("BXML", document, codec), fragment("TSMD", stats_of(document), codec)});
}

// The decoded fragments of resource `index` in the prepared output.
std::vector<ByteVec> output_payloads(const ByteVec& output, std::size_t index) {
    auto archive = parse_archive(output);
    EXPECT_TRUE(archive);
    std::vector<ByteVec> payloads;
    for (const ErpFragment& f : archive->entries.at(index).fragments) {
        auto decoded = decode_fragment(output, f);
        EXPECT_TRUE(decoded);
        payloads.push_back(decoded ? *decoded : ByteVec{});
    }
    return payloads;
}

std::string stored_hash(const ByteVec& output, std::size_t index) {
    auto archive = parse_archive(output);
    const ErpEntry& e = archive->entries.at(index);
    return to_hex(Bytes(output).subspan(e.entry_start + e.hash_offset, 16));
}

std::string md5_text(const std::vector<ByteVec>& payloads) {
    Md5 digest;
    for (const ByteVec& p : payloads) digest.update(p);
    return to_hex(digest.finish());
}

TEST_F(AnalysisTest, ChangedResourceGetsTheMd5OfItsNewContent) {
    // Fragment 1 of 3 holds the source; 0 and 2 do not and stay byte for byte.
    EntrySpec e = entry("res", "GfxSRVResource", 2,
                        {fragment("HEAD", build_srv("eaid://plain"), kZlib), fragment("DATA", build_srv("eaid://old/x"), kZstd),
                         fragment("TAIL", build_srv("eaid://tail"), 129)});
    auto outcome = convert(archive_of({e}), make_rules({"old"}, "brand_new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ByteVec out = output_bytes(*outcome);
    const std::vector<ByteVec> payloads = output_payloads(out, 0);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[1], build_srv("eaid://brand_new/x"));

    const ResourceReport& r = outcome->report.resources.at(0);
    EXPECT_EQ(r.old_hash, md5_text({build_srv("eaid://plain"), build_srv("eaid://old/x"), build_srv("eaid://tail")}));
    EXPECT_EQ(r.new_hash, md5_text(payloads));
    EXPECT_EQ(stored_hash(out, 0), r.new_hash);
    ASSERT_EQ(r.fragments.size(), 1u);
    const FragmentReport& f = r.fragments[0];
    EXPECT_EQ(f.index, 1u);
    EXPECT_EQ(f.name, "DATA");
    EXPECT_EQ(f.format, "SRV");
    EXPECT_EQ(f.compression, kZstd);
    EXPECT_EQ(f.original_decoded_bytes, build_srv("eaid://old/x").size());
    EXPECT_EQ(f.output_decoded_bytes, payloads[1].size());
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_EQ(f.changes[0], (Change{"resource_uri", 24, "eaid://old/x", "eaid://brand_new/x"}));
}

TEST_F(AnalysisTest, FragmentsSharingARangeAllCountInTheHash) {
    // Fragments 0, 2 and 3 point at one range without a source; fragment 1 changes.
    const ByteVec shared = build_srv("eaid://shared");
    EntrySpec e = entry("res", "GfxSRVResource", 2,
                        {fragment("DATA", shared, kZstd), fragment("DATA", build_srv("eaid://old"), kZlib),
                         fragment("DATA", shared, kZstd), fragment("DATA", shared, kZstd)});
    e.fragments[2].same_range_as = std::pair{0, 0};
    e.fragments[3].same_range_as = std::pair{0, 0};
    // A second resource whose shared range holds the source: each record is rewritten.
    EntrySpec f = entry("twice", "GfxSRVResource", 2,
                        {fragment("DATA", build_srv("eaid://old/2"), kZstd), fragment("DATA", build_srv("eaid://old/2"), kZstd)});
    f.fragments[1].same_range_as = std::pair{1, 0};
    auto outcome = convert(archive_of({e, f}), make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ByteVec out = output_bytes(*outcome);
    const std::vector<ByteVec> payloads = output_payloads(out, 0);
    EXPECT_EQ(payloads, (std::vector<ByteVec>{shared, build_srv("eaid://new"), shared, shared}));
    EXPECT_EQ(outcome->report.resources.at(0).new_hash, md5_text(payloads));
    EXPECT_EQ(outcome->report.resources.at(1).fragments.size(), 2u);
    EXPECT_EQ(output_payloads(out, 1), (std::vector<ByteVec>{build_srv("eaid://new/2"), build_srv("eaid://new/2")}));
}

// Counts the decodes of the analysis stage.
EngineHooks counting_decodes(std::atomic<int>& decodes) {
    EngineHooks hooks;
    hooks.at_checkpoint = [&decodes](Checkpoint where, std::uint64_t) {
        if (where == Checkpoint::analysis_decode) ++decodes;
    };
    return hooks;
}

TEST_F(AnalysisTest, SharedRangeWithASourceIsWorkedOutOnce) {
    // Resources 0 to 3 point their one fragment at the range of resource 0; resource 4 points
    // three fragments at it. All are SRV payloads, so every record comes to the same rewrite.
    const ByteVec payload = build_srv("eaid://old/shared");
    std::vector<EntrySpec> entries;
    for (int i = 0; i < 4; ++i) entries.push_back(entry("res_" + std::to_string(i), "GfxSRVResource", 2, {fragment("DATA", payload, kZstd)}));
    entries.push_back(entry("many", "GfxSRVResource", 2,
                            {fragment("DATA", payload, kZstd), fragment("DATA", payload, kZstd), fragment("DATA", payload, kZstd)}));
    for (std::size_t i = 1; i < entries.size(); ++i) {
        for (FragmentSpec& f : entries[i].fragments) f.same_range_as = std::pair{0, 0};
    }
    std::atomic<int> decodes = 0;
    auto outcome = convert(archive_of(entries), make_rules({"old"}, "new"), counting_decodes(decodes), 4);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // One decode for the search and rewrite, and one for the hash of the three-fragment
    // resource, whose fragments all hold the same new content.
    EXPECT_EQ(decodes.load(), 2);

    const ByteVec renamed = build_srv("eaid://new/shared");
    const ByteVec out = output_bytes(*outcome);
    const auto& resources = outcome->report.resources;
    ASSERT_EQ(resources.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const std::vector<ByteVec> payloads = output_payloads(out, i);
        EXPECT_EQ(payloads, std::vector<ByteVec>(i < 4 ? 1 : 3, renamed)) << i;
        EXPECT_EQ(resources[i].new_hash, md5_text(payloads)) << i;
        ASSERT_EQ(resources[i].fragments.size(), payloads.size());
        for (const FragmentReport& f : resources[i].fragments) {
            EXPECT_EQ(f.changes, (std::vector<Change>{{"resource_uri", 24, "eaid://old/shared", "eaid://new/shared"}}));
        }
    }
    EXPECT_EQ(outcome->report.string_changes, 7u);
}

TEST_F(AnalysisTest, SharedRangeOutcomesKeepEachRecordsOwnErrors) {
    // One range with a source read by an SRV resource and, as fragment 1, by a type that no
    // adapter takes; another range that fails to decode, shared at fragments 0 and 1.
    const ByteVec payload = build_srv("eaid://old/x");
    FragmentSpec broken = fragment("ZZZZ", "x", kZstd);
    broken.packed = to_bytes("not zstd");
    EntrySpec srv = entry("srv", "GfxSRVResource", 2, {fragment("DATA", payload, kZstd)});
    EntrySpec odd = entry("odd", "OddRes", 1, {fragment("HEAD", "plain"), fragment("DATA", payload, kZstd)});
    odd.fragments[1].same_range_as = std::pair{0, 0};
    EntrySpec bad = entry("bad", "GfxSRVResource", 2, {broken});
    EntrySpec worse = entry("worse", "GfxSRVResource", 2, {fragment("HEAD", "plain"), broken});
    worse.fragments[1].packed.reset();
    worse.fragments[1].same_range_as = std::pair{2, 0};
    std::atomic<int> decodes = 0;
    auto outcome = convert(archive_of({srv, odd, bad, worse}), make_rules({"old"}, "new"), counting_decodes(decodes), 1);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].resource, "odd");
    EXPECT_EQ(issues[0].message.substr(0, 76),
              "Fragment 1 (DATA): No safe variable-length adapter for OddRes v1, fragment 1");
    EXPECT_EQ(issues[1].message.substr(0, 33), "Fragment 0: decompression failed:");
    EXPECT_EQ(issues[2].message.substr(0, 33), "Fragment 1: decompression failed:");
    EXPECT_EQ(issues[1].message.substr(10), issues[2].message.substr(10));
    // The first range once per route (SRV, and none), the broken one once, and the two plain fragments.
    EXPECT_EQ(decodes.load(), 5);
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

// The most a call allocates at once beyond what was allocated before it, as counted by this
// binary's operator new.
template <class Call>
std::uint64_t peak_allocated_during(Call&& call) {
    const std::int64_t before = allocated_now.load();
    allocated_peak.store(before);
    call();
    return static_cast<std::uint64_t>(allocated_peak.load() - before);
}

struct ShareCase {
    std::string name;
    ByteVec payload;
    std::string type_name;
    std::uint32_t type_version;
    Rules rules;
};

TEST(DecodeBudget, ARewriteAllocatesNoMoreThanItsShare) {
    // A document of one-letter texts, every one renamed; a document whose renamed values all
    // differ, so each change keeps texts of its own; a string pool of distinct renamed URIs,
    // each with its offset entry; a mesh whose one renamed URI sits beside a MiB of 0 bytes.
    constexpr int kStrings = 20000;
    std::vector<BxmlNode> letters(kStrings, bxml_text_node("x"));
    std::vector<BxmlNode> values;
    std::vector<std::string> uris;
    for (int i = 0; i < kStrings; ++i) {
        values.push_back(bxml_element("p", {{"ref", "hero_" + std::to_string(i)}}));
        uris.push_back("eaid://hero_" + std::to_string(i));
    }
    MeshSpec mesh;
    mesh.vertex_uris = {"eaid://hero/vertices"};
    mesh.index_uris = {"eaid://plain/indices"};
    mesh.lead_in = ByteVec(std::size_t{1} << 20, 0);
    const Rules hero = make_rules({"hero"}, "villain");
    const std::vector<ShareCase> cases = {
        {"every text renamed", build_bxml(bxml_element("root", {}, std::move(letters))), "AIData", 1,
         make_rules({"x"}, "yyy")},
        {"distinct values", build_bxml(bxml_element("root", {}, std::move(values))), "AIData", 1, hero},
        {"string pool", terrain_payload(std::move(uris)).build(), "TerrainRes", 0x10000, hero},
        {"mesh beside 0 bytes", build_mesh(mesh), "GfxMeshRes", kMeshV5, hero},
    };
    for (const ShareCase& c : cases) {
        // What a changed fragment's work allocates: the rewrite, then, with it still held, the
        // new bytes validated and packed.
        bool packed = false;
        const std::uint64_t peak = peak_allocated_during([&] {
            auto rewrite = rewrite_payload(c.payload, c.type_name, c.type_version, 0, c.rules);
            if (!rewrite || rewrite->changes.empty()) return;
            if (!validate_payload(rewrite->bytes, c.type_name, c.type_version, 0)) return;
            packed = encode_fragment(rewrite->bytes, kZstd).has_value();
        });
        ASSERT_TRUE(packed) << c.name;
        EXPECT_LE(c.payload.size() + peak, rewrite_share(c.payload, c.rules, kDecodeBudgetBytes)) << c.name;
    }
}

TEST(DecodeBudget, ARewriteShareCountsSourcesInEitherCase) {
    // Under rules that ignore the case, "Hero" and "HERO" start a source as "hero" does.
    std::vector<BxmlNode> mixed, lower;
    for (int i = 0; i < 1000; ++i) {
        mixed.push_back(bxml_text_node(i % 3 == 0 ? "hero" : i % 3 == 1 ? "Hero" : "HERO"));
        lower.push_back(bxml_text_node("hero"));
    }
    const ByteVec mixed_document = build_bxml(bxml_element("root", {}, std::move(mixed)));
    const ByteVec lower_document = build_bxml(bxml_element("root", {}, std::move(lower)));
    EXPECT_EQ(rewrite_share(mixed_document, make_rules({"hero"}, "villain", true), kDecodeBudgetBytes),
              rewrite_share(lower_document, make_rules({"hero"}, "villain"), kDecodeBudgetBytes));
    EXPECT_LT(rewrite_share(mixed_document, make_rules({"hero"}, "villain"), kDecodeBudgetBytes),
              rewrite_share(lower_document, make_rules({"hero"}, "villain"), kDecodeBudgetBytes));
}

TEST_F(AnalysisTest, FailedRepackingOfARewriteBlocksWithItsOwnMessage) {
    // Rewrites that the adapter accepts and whose new bytes fail afterwards: the renamed URI
    // loses its scheme, so the validator refuses it; a payload beginning like a TSMD block is
    // stored as one only at its size. In the last resource a later fragment fails its rewrite,
    // which comes first: repacking is judged only once every fragment was rewritten.
    ByteVec tsmd_like = to_bytes("TSMD");
    tsmd_like.resize(24, 0xA5);
    const ByteVec uri = to_bytes("eaid://x");
    tsmd_like.insert(tsmd_like.end(), uri.begin(), uri.end());
    tsmd_like.push_back(0);
    auto outcome = convert(
        archive_of({entry("validator", "GfxSRVResource", 2, {fragment("HEAD", "plain"), fragment("DATA", build_srv("eaid://x"), kZstd)}),
                    entry("tsmd_like", "GfxSRVResource", 2, {fragment("DATA", tsmd_like, kZlib)}),
                    entry("later", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://x")), fragment("TAIL", "eaid")})}),
        make_rules({"eaid"}, "EAID"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->report.status, "Blocked");
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].resource, "validator");
    EXPECT_EQ(issues[0].message, "Invalid SRV");
    EXPECT_EQ(issues[1].resource, "tsmd_like");
    EXPECT_EQ(issues[1].message, "Invalid TSMD size");
    EXPECT_EQ(issues[2].resource, "later");
    EXPECT_EQ(issues[2].message, "Fragment 1 (TAIL): Truncated SRV");
}

TEST_F(AnalysisTest, UnroutedSharedRangeKeepsEachFragmentsRefusal) {
    // One range holding a source that no adapter takes, read as fragment 0 of two resources and
    // as fragment 1 of a third, all of one type: the refusal names the fragment, so fragment 1
    // gets its own while the two fragments 0 share one.
    EntrySpec first = entry("first", "OddRes", 1, {fragment("DATA", "old text")});
    EntrySpec second = entry("second", "OddRes", 1, {fragment("HEAD", "plain"), fragment("DATA", "old text")});
    second.fragments[1].same_range_as = std::pair{0, 0};
    EntrySpec third = entry("third", "OddRes", 1, {fragment("DATA", "old text")});
    third.fragments[0].same_range_as = std::pair{0, 0};
    std::atomic<int> decodes = 0;
    auto outcome = convert(archive_of({first, second, third}), make_rules({"old"}, "new"), counting_decodes(decodes), 1);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 3u);
    const std::string tail = ". Matching binary content requires a format-specific adapter.";
    EXPECT_EQ(issues[0].message, "Fragment 0 (DATA): No safe variable-length adapter for OddRes v1, fragment 0" + tail);
    EXPECT_EQ(issues[1].message, "Fragment 1 (DATA): No safe variable-length adapter for OddRes v1, fragment 1" + tail);
    EXPECT_EQ(issues[2].message, issues[0].message);
    // The shared range once per fragment index, and the plain fragment.
    EXPECT_EQ(decodes.load(), 3);
}

TEST_F(AnalysisTest, RenamedOnlyResourceKeepsItsStoredHash) {
    EntrySpec e = entry("old_res", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://x"))});
    e.hash = Md5Digest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // not the content's MD5
    auto outcome = convert(archive_of({e}), make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ResourceReport& r = outcome->report.resources.at(0);
    EXPECT_EQ(r.after, "new_res");
    EXPECT_TRUE(r.fragments.empty());
    EXPECT_EQ(r.old_hash, "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(r.new_hash, r.old_hash);
    EXPECT_EQ(stored_hash(output_bytes(*outcome), 0), r.old_hash);
}

TEST_F(AnalysisTest, RewriteEqualToTheInputIsNoChange) {
    // The search finds "ab"; the field holds "abc", which the longer source maps to itself.
    auto outcome = convert(archive_of({entry("r", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://abc"))})}),
                           make_rules({"ab", "abc"}, "abc"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->report.resources.empty());
    EXPECT_EQ(outcome->report.modified_payload_resources, 0u);
}

TEST_F(AnalysisTest, TsmdCompanionIsDerivedFromTheRewrittenDocument) {
    const ByteVec document = spline_document("old_path");
    auto outcome = convert(archive_of({spline_entry("spline", document)}), make_rules({"old"}, "newer"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const std::vector<ByteVec> payloads = output_payloads(output_bytes(*outcome), 0);
    EXPECT_EQ(payloads[0], spline_document("newer_path"));
    EXPECT_EQ(payloads[1], stats_of(payloads[0]));
    EXPECT_NE(payloads[1], stats_of(document));

    const ResourceReport& r = outcome->report.resources.at(0);
    ASSERT_EQ(r.fragments.size(), 2u);
    EXPECT_EQ(r.fragments[0].format, "BXML");
    EXPECT_EQ(r.fragments[1].format, "TSMD derived from BXML");
    EXPECT_EQ(r.fragments[1].name, "TSMD");
    EXPECT_TRUE(r.fragments[1].changes.empty());
    EXPECT_EQ(r.fragments[1].output_decoded_bytes, 120u);
    EXPECT_EQ(r.new_hash, md5_text(payloads));
}

TEST_F(AnalysisTest, TsmdCompanionStaysWhenTheStatisticsDoNotMove) {
    // Same length: every byte total stays, so the derived block equals the stored one.
    auto outcome = convert(archive_of({spline_entry("spline", spline_document("old_path"), kStored)}),
                           make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ResourceReport& r = outcome->report.resources.at(0);
    ASSERT_EQ(r.fragments.size(), 1u);
    EXPECT_EQ(r.fragments[0].index, 0u);
    const std::vector<ByteVec> payloads = output_payloads(output_bytes(*outcome), 0);
    EXPECT_EQ(r.new_hash, md5_text(payloads));
}

TEST_F(AnalysisTest, TsmdCompanionFailures) {
    const ByteVec document = spline_document("old_path");
    ByteVec wrong_stats = stats_of(document);
    wrong_stats[8] ^= 1;

    EntrySpec mismatch = spline_entry("mismatch", document);
    mismatch.fragments[1] = fragment("TSMD", wrong_stats);
    EntrySpec other_type = spline_entry("other_type", document);
    other_type.type_name = "AISplineDatb";
    EntrySpec three = spline_entry("three", document);
    three.fragments.push_back(fragment("MORE", "x"));
    EntrySpec swapped = spline_entry("swapped", document);
    std::swap(swapped.fragments[0], swapped.fragments[1]);

    auto outcome = convert(archive_of({mismatch, other_type, three, swapped}), make_rules({"old"}, "newer"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 4u);
    EXPECT_EQ(issues[0].message, "Existing TSMD does not match its BXML");
    EXPECT_EQ(issues[1].message, "Unsupported TSMD companion layout");
    EXPECT_EQ(issues[2].message, "Unsupported TSMD companion layout");
    EXPECT_EQ(issues[3].message, "Unsupported TSMD companion layout");
}

TEST_F(AnalysisTest, TsmdWithoutAnySourceIsLeftAlone) {
    // A stored TSMD that would not match is not even looked at when no source occurs.
    EntrySpec e = spline_entry("spline", spline_document("plain"));
    e.fragments[1] = fragment("TSMD", ByteVec{'T', 'S', 'M', 'D', 9});
    EntrySpec bxml_only = entry("doc", "OtherRes", 1, {fragment("BXML", spline_document("old_path"))});
    auto outcome = convert(archive_of({e, bxml_only}), make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_EQ(outcome->report.resources.size(), 1u);
    EXPECT_EQ(outcome->report.resources[0].before, "doc");
}

std::vector<SurfaceRow> one_row() { return {SurfaceRow{3, 0}}; }

TEST_F(AnalysisTest, SurfaceMipmapNameIsPreservedAndReported) {
    SurfaceSpec spec;
    spec.version = 9;
    spec.name_field = surface_name_field("old_rock.mipmaps", 3);
    spec.rows = one_row();
    const ByteVec metadata = build_surface_metadata(spec);
    auto outcome = convert(archive_of({entry("surface", "GfxSurfaceRes", 9, {fragment("MIPS", metadata, kZlib)})}),
                           make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ResourceReport& r = outcome->report.resources.at(0);
    EXPECT_TRUE(r.fragments.empty());
    EXPECT_EQ(r.new_hash, r.old_hash);
    ASSERT_EQ(r.preserved_external_paths.size(), 1u);
    EXPECT_EQ(r.preserved_external_paths[0],
              (PreservedExternalPath{0, "old_rock.mipmaps", "new_rock.mipmaps",
                                     "Physical file path retained so the existing external mipmaps remain "
                                     "resolvable; no external files are renamed or copied."}));
    EXPECT_EQ(outcome->report.modified_payload_resources, 0u);
    EXPECT_EQ(output_payloads(output_bytes(*outcome), 0)[0], metadata);
}

TEST_F(AnalysisTest, SurfaceSourceOutsideTheNameBlocks) {
    SurfaceSpec spec;
    spec.version = 8;
    spec.name_field = surface_name_field("old_rock.mipmaps");
    spec.rows = one_row();
    ByteVec extra = build_surface_metadata(spec);
    std::copy_n("old", 3, extra.end() - 3);  // inside the never-read trailer
    SurfaceSpec broken = spec;
    broken.rows[0].compression = 7;

    auto outcome = convert(
        archive_of({entry("a", "GfxSurfaceRes", 8, {fragment("HEAD", "x"), fragment("MIPS", extra)}),
                    entry("b", "GfxSurfaceRes", 8, {fragment("MIPS", build_surface_metadata(broken))}),
                    // Version 10 is no surface metadata: it goes to the dispatch like any payload.
                    entry("c", "GfxSurfaceRes", 10, {fragment("MIPS", build_surface_metadata(spec))})}),
        make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].message, "Fragment 1: extra source occurrences outside external filename");
    EXPECT_EQ(issues[1].message,
              "Fragment 0: matching surface data is not recognized external metadata: Unknown mipmap compression");
    EXPECT_EQ(issues[2].message.substr(0, 50), "Fragment 0 (MIPS): No safe variable-length adapter");
}

}  // namespace
}  // namespace vantrell::test
