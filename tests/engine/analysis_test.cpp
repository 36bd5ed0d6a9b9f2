// Per-resource analysis seen through whole conversions: which fragments change, the TSMD
// companion of AISplineData, preserved mipmap names, the resource hashes and the share a rewrite
// holds.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/md5.hpp"
#include "engine/analysis.hpp"
#include "engine/budget.hpp"
#include "engine/report.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/mesh_builder.hpp"
#include "support/share_steps.hpp"
#include "support/srv_builder.hpp"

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

TEST_F(AnalysisTest, TheHashDecodesNoChangedFragmentAgain) {
    // Fragments 1 and 3 change: the hash takes their new bytes as they are packed. Only
    // fragment 0, unchanged before the first change, is decoded again for it.
    const std::vector<ByteVec> stored = {build_srv("eaid://plain/0"), build_srv("eaid://old/1"),
                                         build_srv("eaid://plain/2"), build_srv("eaid://old/3")};
    std::vector<FragmentSpec> fragments;
    for (const ByteVec& payload : stored) fragments.push_back(fragment("DATA", payload, kZstd));
    fragments[3].codec = kZlib;
    std::map<std::uint64_t, int> decodes;
    EngineHooks hooks;
    hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t k) {
        if (where == Checkpoint::analysis_decode) ++decodes[k];
    };
    auto outcome = convert(archive_of({entry("res", "GfxSRVResource", 2, fragments)}), make_rules({"old"}, "new"), hooks, 1);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(decodes, (std::map<std::uint64_t, int>{{0, 2}, {1, 1}, {2, 1}, {3, 1}}));
    const std::vector<ByteVec> payloads = output_payloads(output_bytes(*outcome), 0);
    EXPECT_EQ(payloads, (std::vector<ByteVec>{stored[0], build_srv("eaid://new/1"), stored[2], build_srv("eaid://new/3")}));
    EXPECT_EQ(outcome->report.resources.at(0).new_hash, md5_text(payloads));
}

TEST_F(AnalysisTest, ACancelWhileTheHashIsWorkedOutEndsTheConversion) {
    // A companion pair holds its new bytes and hashes them once both fragments are done; a
    // resource whose first change comes after unchanged fragments decodes them again when it
    // comes. The flag is read before each fragment the hash takes, and a cancel there ends the
    // conversion before the next one is decoded.
    std::vector<FragmentSpec> late;
    for (int i = 0; i < 3; ++i) late.push_back(fragment("DATA", build_srv("eaid://plain/" + std::to_string(i)), kZlib));
    late.push_back(fragment("DATA", build_srv("eaid://old/3"), kZstd));
    const std::vector<EntrySpec> cases = {spline_entry("spline", spline_document("old_path")),
                                          entry("late", "GfxSRVResource", 2, late)};
    for (const EntrySpec& e : cases) {
        SCOPED_TRACE(e.identifier);
        Progress progress;
        bool reached = false;
        int decoded_after = 0;
        EngineHooks hooks;
        hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t k) {
            if (where == Checkpoint::analysis_decode && progress.cancelled()) ++decoded_after;
            if (where == Checkpoint::analysis_hash && k == 1) {
                reached = true;
                progress.request_cancel();
            }
        };
        auto outcome = convert(archive_of({e}), make_rules({"old"}, "new"), hooks, 1, &progress);
        EXPECT_TRUE(reached);
        EXPECT_EQ(decoded_after, 0);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), "Conversion cancelled.");
    }
}

// A document `below` bytes under a fragment limit, alone in its resource and as the first of two
// fragments of another; renaming "hero" to "hero_of_the_long_name" adds 5100 bytes to it.
ByteVec archive_past_limit(std::uint64_t limit, std::uint64_t below) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "hero ";
    const ByteVec small = build_bxml(bxml_element("root", {}, {bxml_text_node(text)}));
    // Texts of a record each, up to `below` bytes under the limit.
    const auto document = [&](std::size_t fillers, std::vector<std::size_t> last) {
        std::vector<BxmlNode> texts = {bxml_text_node(text)};
        for (std::size_t i = 0; i < fillers; ++i) texts.push_back(bxml_text_node(std::string(60000, 'x')));
        for (const std::size_t size : last) texts.push_back(bxml_text_node(std::string(size, 'x')));
        return build_bxml(bxml_element("root", {}, std::move(texts)));
    };
    const std::size_t head = document(0, {}).size();
    const std::size_t per_filler = document(1, {}).size() - head;
    const std::size_t per_text = document(0, {1}).size() - head - 1;
    const std::size_t target = limit - below;
    const std::size_t fillers = (target - head) / per_filler - 1;
    // The rest, between one and two fillers, in two texts.
    const std::size_t rest = target - head - fillers * per_filler - 2 * per_text;
    ByteVec large = document(fillers, {rest / 2, rest - rest / 2});
    EXPECT_EQ(large.size(), target);
    EntrySpec pair = entry("pair", "AIData", 1, {fragment("DATA", large), fragment("MORE", small)});
    pair.fragments[0].same_range_as = std::pair{0, 0};
    return archive_of({entry("alone", "AIData", 1, {fragment("DATA", large)}), pair});
}

// Nothing could decode such new bytes again, so the conversion is blocked before anything is
// written, in the words of the fragment.
void expect_blocked_past_limit(const Result<ConversionOutcome>& outcome) {
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->report.status, "Blocked");
    const std::string refusal = "Fragment 0 (DATA): Rewritten fragment would exceed 512 MiB.";
    std::vector<std::string> issues;
    for (const Issue& issue : outcome->report.issues) issues.push_back(issue.resource + ": " + issue.message);
    EXPECT_EQ(issues, (std::vector<std::string>{"alone: " + refusal, "pair: " + refusal}));
}

TEST_F(AnalysisTest, ARewriteThatWouldPassTheFragmentLimitBlocks) {
    // Under a limit shrunk to 256 KiB; the real one is checked by the optimised build (below).
    EngineHooks hooks;
    hooks.rewritten_fragment_limit = 256 * 1024;
    const Rules rules = make_rules({"hero"}, "hero_of_the_long_name");
    expect_blocked_past_limit(convert(archive_past_limit(*hooks.rewritten_fragment_limit, 4096), rules, hooks, 1));
    // Just under it, the same document saves.
    auto under = convert(archive_past_limit(*hooks.rewritten_fragment_limit, 300 * 17 + 64), rules, hooks, 1);
    ASSERT_TRUE(under) << under.error().text();
    EXPECT_EQ(under->report.status, "Ready to save");
}

TEST_F(AnalysisTest, ARewriteThatWouldPassTheRealFragmentLimitBlocks) {
    // A document 4 KiB below 512 MiB: minutes of work in a debug or instrumented build.
#ifndef VANTRELL_FULL_SIZE_TESTS
    GTEST_SKIP() << "runs in the optimised build only";
#endif
    expect_blocked_past_limit(convert(archive_past_limit(kMaxDecodedFragment, 4096),
                                      make_rules({"hero"}, "hero_of_the_long_name"), {}, 1));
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

TEST_F(AnalysisTest, ACompanionPairIsHashedWithItsDerivedStatisticsWithOrWithoutABudget) {
    // The analysis runs unbounded without a budget; the pair's hash must still wait for the
    // statistics derived from the rewritten document, not take the stored ones on the way.
    const ByteVec document = spline_document("old_path");
    const ByteVec file = archive_of({spline_entry("spline", document)});
    auto archive = parse_archive(file);
    ASSERT_TRUE(archive) << archive.error().text();
    const Rules rules = make_rules({"old"}, "newer");
    const std::vector<std::string> identifiers = {"spline"};
    const ByteVec renamed = spline_document("newer_path");
    const std::string expected = md5_text({renamed, stats_of(renamed)});
    for (const bool bounded : {false, true}) {
        SCOPED_TRACE(bounded ? "with a budget" : "without a budget");
        Progress progress;
        const EngineHooks hooks;
        DecodeBudget budget(kDecodeBudgetBytes);
        const AnalysisInputs in{file, identifiers, rules, progress, hooks, bounded ? &budget : nullptr, nullptr};
        auto result = analyze_resource(0, archive->entries[0], in);
        ASSERT_TRUE(result) << result.error().text();
        ASSERT_TRUE(result->new_digest);
        EXPECT_EQ(to_hex(*result->new_digest), expected);
        // The digest is that of the bytes the writer gets.
        std::vector<ByteVec> payloads;
        for (std::size_t k = 0; k < 2; ++k) {
            const FragmentReplacement& r = result->replacements.at(k);
            ASSERT_TRUE(r.packed);
            auto unpacked = unpack_payload(*r.packed, archive->entries[0].fragments[k].codec, r.decoded_size);
            ASSERT_TRUE(unpacked);
            payloads.push_back(*unpacked);
        }
        EXPECT_EQ(md5_text(payloads), expected);
    }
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

TEST_F(AnalysisTest, ARewriteHoldsItsWholeShareWhetherItGrewAtOnceOrDecodedAgain) {
    // Two meshes on two workers, under a budget that holds either rewrite's share beside the
    // other's decoded payload but not both shares. The first job to reach its rewrite is held
    // there, so the other's share cannot grow: it gives it back, waits for the larger one and
    // decodes again. Each rewrite holds its whole share, on either road.
    const std::vector<EntrySpec> meshes = two_renamed_meshes();
    const Rules rules = make_rules({"old"}, "new");
    // The share counts source starts only up to the capacity; these few count alike under any.
    std::uint64_t capacity = kDecodeBudgetBytes;
    ShareSteps steps(ShareStage::rewrite, [&](Bytes payload, std::uint64_t k) {
        return rewrite_share(payload, rewrite_cost(payload, "GfxMeshRes", kMeshV5, k), kMeshV5, rules, capacity,
                             kStored);
    });
    capacity = steps.budget_for(meshes[0].fragments[0].payload, meshes[1].fragments[0].payload);
    ASSERT_GT(capacity, 0u);
    auto outcome = convert(archive_of(meshes), rules, steps.hooks(capacity), 2);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->report.modified_payload_resources, 2u);
    steps.expect_whole_shares_on_both_roads();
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

// The saved archive's fragments, decoded by the compression libraries themselves, and the
// stored hash of every resource checked against the MD5 of its decoded fragments; nothing is
// taken from the engine's report.
std::vector<std::vector<ByteVec>> saved_content(const ByteVec& saved) {
    std::vector<std::vector<ByteVec>> content;
    auto archive = parse_archive(saved);
    EXPECT_TRUE(archive) << archive.error().text();
    if (!archive) return content;
    for (const ErpEntry& e : archive->entries) {
        std::vector<ByteVec>& fragments = content.emplace_back();
        Md5 digest;
        for (const ErpFragment& f : e.fragments) {
            auto decoded = unpack_payload(Bytes(saved).subspan(f.start, f.end - f.start), f.codec, f.decoded_size);
            EXPECT_TRUE(decoded) << e.identifier;
            fragments.push_back(decoded ? *decoded : ByteVec{});
            digest.update(fragments.back());
        }
        EXPECT_EQ(to_hex(Bytes(saved).subspan(e.entry_start + e.hash_offset, 16)), to_hex(digest.finish()))
            << e.identifier;
    }
    return content;
}

// Counts the steps of the resources' hashes, from every worker.
struct HashSteps {
    std::array<std::atomic<int>, 8> counts{};
    EngineHooks hooks() {
        EngineHooks h;
        h.hash_step = [this](HashStep step, std::uint64_t) { ++counts.at(static_cast<std::size_t>(step)); };
        return h;
    }
    int operator[](HashStep step) const { return counts.at(static_cast<std::size_t>(step)).load(); }
};

TEST_F(AnalysisTest, AResourceReusingAChangedRangeHashesItsNewContent) {
    // Resource 0 is [A]; resource 1 reuses A's range beside B (changed) or C (unchanged), A
    // first or second. On one worker resource 0 works A out, so resource 1 takes A's outcome
    // from it: before its own first change, after it, or as its only change.
    const ByteVec a = build_srv("eaid://old/a"), b = build_srv("eaid://old/b"), c = build_srv("eaid://plain/c");
    const ByteVec new_a = build_srv("eaid://new/a"), new_b = build_srv("eaid://new/b");
    struct Shape {
        std::string name;
        bool a_first;
        bool other_changes;
        HashStep taken;
    };
    const std::vector<Shape> shapes = {{"[A, B]", true, true, HashStep::shared_before},
                                       {"[B, A]", false, true, HashStep::shared_fed},
                                       {"[A, C]", true, false, HashStep::shared_before},
                                       {"[C, A]", false, false, HashStep::shared_before}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        FragmentSpec reused = fragment("DATA", a, kZlib);
        reused.same_range_as = std::pair{0, 0};
        const FragmentSpec other = fragment("MORE", shape.other_changes ? b : c, kZstd);
        EntrySpec second = entry("second", "GfxSRVResource", 2);
        second.fragments = shape.a_first ? std::vector{reused, other} : std::vector{other, reused};
        const ByteVec archive = archive_of({entry("first", "GfxSRVResource", 2, {fragment("DATA", a, kZlib)}), second});
        HashSteps steps;
        auto outcome = convert(archive, make_rules({"old"}, "new"), steps.hooks(), 1);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(steps[shape.taken], 1);
        const ByteVec& new_other = shape.other_changes ? new_b : c;
        const auto content = saved_content(output_bytes(*outcome));
        EXPECT_EQ(content, (std::vector<std::vector<ByteVec>>{
                               {new_a}, shape.a_first ? std::vector{new_a, new_other} : std::vector{new_other, new_a}}));
    }
}

// An archive made at random from the builders, and the content each fragment must have once
// saved (none where only its hash is checked).
struct GeneratedArchive {
    ByteVec bytes;
    std::vector<std::vector<std::optional<ByteVec>>> expected;
};

// SRV resources of one to six fragments, with and without the source, some empty, and a few
// AISplineData pairs; records point at the ranges of earlier fragments, within their resource
// and across, changed and unchanged; every code is used.
GeneratedArchive generate_archive(std::mt19937& rng) {
    constexpr std::array<std::uint8_t, 6> codes = {kStored, kZlib, kZstd, 16, 17, 129};
    const auto pick = [&rng](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    GeneratedArchive g;
    std::vector<EntrySpec> entries;
    std::vector<std::pair<std::size_t, std::size_t>> reusable;  // placed SRV fragments, not empty
    const std::uint32_t count = 4 + pick(10);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto& expected = g.expected.emplace_back();
        if (pick(8) == 0) {
            entries.push_back(spline_entry(format("spline_{}", i), spline_document(pick(2) ? "hero_path" : "plain"),
                                           codes[pick(codes.size())]));
            expected.resize(2);
            continue;
        }
        EntrySpec e = entry(format("res_{}", i), "GfxSRVResource", 2);
        const std::uint32_t fragments = 1 + pick(6);
        for (std::uint32_t k = 0; k < fragments; ++k) {
            if (!reusable.empty() && pick(3) == 0) {
                const auto [from_entry, from_fragment] = reusable[pick(reusable.size())];
                const EntrySpec& from = from_entry == entries.size() ? e : entries[from_entry];
                FragmentSpec f = from.fragments[from_fragment];
                f.same_range_as = std::pair{from_entry, from_fragment};
                expected.push_back(g.expected[from_entry][from_fragment]);
                e.fragments.push_back(std::move(f));
                continue;
            }
            const std::uint32_t what = pick(10);
            const std::string name = format("{}_{}", i, k);
            ByteVec payload = what == 0 ? ByteVec{} : build_srv((what < 6 ? "eaid://hero/" : "eaid://plain/") + name);
            expected.push_back(what == 0 || what >= 6 ? payload : build_srv("eaid://villain_long/" + name));
            if (!payload.empty()) reusable.emplace_back(entries.size(), k);
            e.fragments.push_back(fragment("DATA", std::move(payload), codes[pick(codes.size())]));
        }
        entries.push_back(std::move(e));
    }
    g.bytes = archive_of(std::move(entries));
    return g;
}

// More workers than any generated archive has resources. Under ThreadSanitizer, 64 workers that
// wait for work on a few cores hold every conversion up on the sanitizer's locks, so that the 200
// conversions outlast the run's time limit: 16 still leave most workers without a resource.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kManyWorkers = 16;
#else
constexpr std::uint64_t kManyWorkers = 64;
#endif

TEST_F(AnalysisTest, GeneratedArchivesSaveWithTheHashesOfTheirContent) {
    // Each archive at 1, 4 and many workers, and on 4 and many under a budget so small that shares
    // cannot grow while others are held, so that hashes are also put off until after the scan.
    struct Run {
        std::uint64_t workers;
        std::optional<std::uint64_t> budget;
    };
    const std::vector<Run> runs = {{1, {}}, {4, {}}, {kManyWorkers, {}}, {4, 3000}, {kManyWorkers, 3000}};
    const Rules rules = make_rules({"hero"}, "villain_long");
    HashSteps steps;
    std::mt19937 rng(20261217);
    for (int n = 0; n < 40; ++n) {
        const GeneratedArchive g = generate_archive(rng);
        for (const Run& run : runs) {
            SCOPED_TRACE(format("archive {} on {} workers, budget {}", n, run.workers, run.budget.value_or(0)));
            EngineHooks hooks = steps.hooks();
            hooks.decode_budget_bytes = run.budget;
            auto outcome = convert(g.bytes, rules, hooks, run.workers);
            ASSERT_TRUE(outcome) << outcome.error().text();
            ASSERT_EQ(outcome->report.status, kStatusReadyToSave)
                << (outcome->report.issues.empty() ? "" : outcome->report.issues[0].message);
            const auto content = saved_content(output_bytes(*outcome));
            ASSERT_EQ(content.size(), g.expected.size());
            for (std::size_t i = 0; i < content.size(); ++i) {
                ASSERT_EQ(content[i].size(), g.expected[i].size());
                for (std::size_t k = 0; k < content[i].size(); ++k) {
                    if (g.expected[i][k]) {
                        EXPECT_EQ(content[i][k], *g.expected[i][k]) << i << " " << k;
                    }
                    EXPECT_FALSE(std::string(content[i][k].begin(), content[i][k].end()).contains("hero")) << i << " " << k;
                }
            }
        }
    }
    // Every way a hash is fed was taken.
    for (const HashStep step : {HashStep::started, HashStep::caught_up, HashStep::put_off, HashStep::shared_before,
                                HashStep::shared_fed, HashStep::after_scan, HashStep::one_fragment, HashStep::pair}) {
        EXPECT_GT(steps[step], 0) << static_cast<int>(step);
    }
}

}  // namespace
}  // namespace vantrell::test
