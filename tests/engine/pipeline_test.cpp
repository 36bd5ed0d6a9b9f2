// The conversion as a whole: rules and worker checks, the identifier stage, how analysis
// failures block, the counters and resource list, progress per stage, and cancellation.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/md5.hpp"
#include "engine/budget.hpp"
#include "engine/new_file.hpp"
#include "engine/pipeline.hpp"
#include "payload/bxml.hpp"
#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"

namespace vantrell::test {
namespace {

// A resource whose only fragment is an SRV payload pointing at `uri`.
EntrySpec srv_entry(std::string id, std::string_view uri, std::uint8_t codec = kStored) {
    return entry(std::move(id), "GfxSRVResource", 2, {fragment("DATA", build_srv(uri), codec)});
}

// A resource of a type no adapter knows; a source in it blocks the conversion.
EntrySpec opaque_entry(std::string id, std::string_view payload) {
    return entry(std::move(id), "OpaqueRes", 1, {fragment("DATA", payload)});
}

ByteVec archive_of(std::vector<EntrySpec> entries) {
    ArchiveSpec spec;
    spec.entries = std::move(entries);
    return build_archive(spec).bytes;
}

using PipelineTest = ConversionTest;

TEST_F(PipelineTest, InvalidRulesFailBeforeAnyStage) {
    Progress progress;
    auto result = convert_archive(scratch_->work() / "missing.erp", make_rules({"a"}, ""), progress, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Enter one target name.");
    EXPECT_EQ(progress.stage(), "");
}

TEST_F(PipelineTest, ReadAndParseErrorsComeBeforeTheWorkerCount) {
    Progress progress;
    auto missing = convert_archive(scratch_->work() / "missing.erp", make_rules({"a"}, "b"), progress, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Cannot read " + (scratch_->work() / "missing.erp").string() +
                                          ": No such file or directory");

    const ByteVec garbage = to_bytes("NOPE and more");
    auto malformed = convert(garbage, make_rules({"a"}, "b"), {}, 0);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "This file is not an ERP archive.");

    const ByteVec valid = archive_of({srv_entry("a", "eaid://x")});
    for (std::uint64_t bad : {0, 65}) {
        auto result = convert(valid, make_rules({"a"}, "b"), {}, bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Worker count must be between 1 and 64.");
    }
}

TEST(WorkerCount, FollowsTheRule) {
    struct Case {
        std::optional<std::uint64_t> given;
        std::uint64_t resources, processors, expected;
    };
    for (const Case& c : {Case{std::nullopt, 31, 16, 1}, Case{std::nullopt, 32, 16, 8}, Case{std::nullopt, 32, 2, 2},
                          Case{std::nullopt, 32, 0, 1}, Case{std::nullopt, 0, 8, 1}, Case{1, 1000, 16, 1},
                          Case{64, 1, 1, 64}}) {
        auto w = settle_worker_count(c.given, c.resources, c.processors);
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, c.expected) << c.resources << " resources, " << c.processors << " processors";
    }
}

TEST_F(PipelineTest, ReportsTheSettledWorkerCount) {
    std::vector<EntrySpec> entries;
    for (int i = 0; i < 32; ++i) entries.push_back(srv_entry("res_" + std::to_string(i), "eaid://x"));
    const ByteVec archive = archive_of(entries);
    for (auto [processors, expected] : {std::pair{16u, 8u}, std::pair{2u, 2u}}) {
        EngineHooks hooks;
        hooks.processor_count = [p = processors] { return p; };
        auto outcome = convert(archive, make_rules({"zzz"}, "y"), hooks);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(outcome->report.workers, expected);
    }
    auto given = convert(archive, make_rules({"zzz"}, "y"), {}, 64);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->report.workers, 64u);
}

TEST_F(PipelineTest, PreExistingCaseDuplicateBlocks) {
    const ByteVec archive = archive_of({srv_entry("Foo", "eaid://a"), srv_entry("foo", "eaid://b")});
    Progress progress;
    auto outcome = convert(archive, make_rules({"nomatch"}, "x"), {}, std::nullopt, &progress);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Report& r = outcome->report;
    EXPECT_EQ(r.status, "Blocked");
    EXPECT_EQ(r.verification, "Conversion stopped; no output ERP was created.");
    EXPECT_FALSE(outcome->prepared);
    ASSERT_EQ(r.issues.size(), 1u);
    EXPECT_EQ(r.issues[0],
              (Issue{"foo", "Foo", "foo",
                     "Cannot rename: the resulting identifier conflicts with another resource (ASCII "
                     "case-insensitive comparison)."}));
    EXPECT_EQ(r.renamed_resources + r.modified_payload_resources + r.string_changes + r.output_bytes, 0u);
    EXPECT_TRUE(r.resources.empty());
    EXPECT_FALSE(r.output_md5);
    EXPECT_EQ(progress.stage(), "Checking identifier conflicts");
    EXPECT_EQ(progress.done_count(), 2u);
    EXPECT_EQ(progress.total_count(), 2u);
}

TEST_F(PipelineTest, InvalidAndConflictingIdentifiers) {
    // "a" becomes 32767 bytes: too long. Three more entries fold to one key.
    const std::string huge(32767, 'q');
    const ByteVec archive = archive_of({srv_entry("qqq", "eaid://x"), srv_entry("a", "eaid://x"),
                                        srv_entry("Bx", "eaid://x"), srv_entry("bX", "eaid://x"),
                                        srv_entry("BX", "eaid://x")});
    auto outcome = convert(archive, make_rules({"a"}, huge));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].resource, "a");
    EXPECT_EQ(issues[0].target, huge);
    EXPECT_FALSE(issues[0].other_resource);
    EXPECT_EQ(issues[0].message, "Resource identifier is empty, too long, or contains a control character");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(issues[i].other_resource, "Bx");
        EXPECT_EQ(issues[i].resource, i == 1 ? "bX" : "BX");
        EXPECT_EQ(issues[i].target, issues[i].resource);
    }
}

TEST_F(PipelineTest, TooLongIdentifierThatAlsoConflictsCarriesBothIssues) {
    const std::string target(20000, 't');
    // "aa" and "aA" both become 40000 bytes; case-insensitively the second conflicts.
    const ByteVec archive = archive_of({srv_entry("aa", "eaid://x"), srv_entry("aA", "eaid://x")});
    auto outcome = convert(archive, make_rules({"a"}, target, true));
    ASSERT_TRUE(outcome);
    const auto& issues = outcome->report.issues;
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[1].resource, "aA");
    EXPECT_FALSE(issues[1].other_resource);
    EXPECT_EQ(issues[2].resource, "aA");
    EXPECT_EQ(issues[2].other_resource, "aa");
}

TEST_F(PipelineTest, AnalysisFailuresAreIssuesInResourceOrderWithFullChains) {
    std::vector<EntrySpec> entries;
    for (int i = 0; i < 8; ++i) entries.push_back(srv_entry("res_" + std::to_string(i), "eaid://plain"));
    entries[5] = opaque_entry("res_5", "holds needle");
    // A corrupt zlib stream fails whatever the rules.
    entries[2].fragments[0].codec = kZlib;
    entries[2].fragments[0].packed = to_bytes("not deflate");
    entries[2].fragments[0].tag = fourcc("DAT\xC3");
    entries[6].fragments[0].payload = build_srv("eaid://needle");

    Progress progress;
    auto outcome = convert(archive_of(entries), make_rules({"needle"}, "pin"), {}, 4, &progress);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Report& r = outcome->report;
    EXPECT_EQ(r.status, "Blocked");
    ASSERT_EQ(r.issues.size(), 2u);
    EXPECT_EQ(r.issues[0], (Issue{"res_2", std::nullopt, std::nullopt,
                                  "Fragment 0: decompression failed: corrupt deflate stream"}));
    EXPECT_EQ(r.issues[1],
              (Issue{"res_5", std::nullopt, std::nullopt,
                     "Fragment 0 (DATA): No safe variable-length adapter for OpaqueRes v1, fragment 0. Matching "
                     "binary content requires a format-specific adapter."}));
    // Resource 6 would have changed, but a blocked report counts nothing.
    EXPECT_EQ(r.renamed_resources + r.modified_payload_resources + r.string_changes, 0u);
    EXPECT_TRUE(r.resources.empty());
    EXPECT_EQ(progress.stage(), "Analyzing and rebuilding resource contents");
    EXPECT_EQ(progress.done_count(), 8u);
    EXPECT_EQ(progress.total_count(), 8u);
}

TEST_F(PipelineTest, AdapterErrorContextShowsTheTagText) {
    ArchiveSpec spec;
    spec.entries.push_back(opaque_entry("r", "needle"));
    spec.entries[0].fragments[0].tag = fourcc("DAT\xC3");
    auto outcome = convert(build_archive(spec).bytes, make_rules({"needle"}, "pin"));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->report.issues.size(), 1u);
    EXPECT_EQ(outcome->report.issues[0].message.substr(0, 20), "Fragment 0 (DAT\xEF\xBF\xBD):");
}

TEST_F(PipelineTest, ReadyReportHoldsCountersAndOnlyTouchedResources) {
    // 0 renamed and changed, 1 untouched, 2 renamed only, 3 changed only (two URIs? one field).
    const ByteVec archive = archive_of({srv_entry("old_a", "eaid://old/one"), srv_entry("keep", "eaid://same"),
                                        srv_entry("old_b", "eaid://same"), srv_entry("c", "eaid://x/old")});
    Progress progress;
    const Rules rules = make_rules({"old"}, "new");
    auto outcome = convert(archive, rules, {}, std::nullopt, &progress);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Report& r = outcome->report;
    EXPECT_EQ(r.schema_version, 1u);
    EXPECT_EQ(r.status, "Ready to save");
    EXPECT_EQ(r.verification,
              "Passed: reopened ERP, unique IDs, relocated offsets, format validation, changed resource MD5 hashes, "
              "and byte-exact preservation of untouched packed fragments.");
    EXPECT_EQ(r.input, scratch_->work() / "input.erp");
    EXPECT_FALSE(r.output);
    EXPECT_EQ(r.rules, rules);
    EXPECT_EQ(r.erp_version, 4u);
    EXPECT_EQ(r.resource_count, 4u);
    EXPECT_EQ(r.renamed_resources, 2u);
    EXPECT_EQ(r.modified_payload_resources, 2u);
    EXPECT_EQ(r.string_changes, 2u);
    EXPECT_EQ(r.workers, 1u);
    EXPECT_GE(r.elapsed_seconds, 0.0);
    EXPECT_EQ(r.input_bytes, archive.size());
    EXPECT_EQ(r.input_md5, to_hex(md5_of(archive)));
    const ByteVec out = output_bytes(*outcome);
    EXPECT_EQ(r.output_bytes, out.size());
    EXPECT_EQ(r.output_md5, to_hex(md5_of(out)));
    EXPECT_TRUE(r.issues.empty());
    ASSERT_EQ(r.resources.size(), 3u);
    EXPECT_EQ(r.resources[0].index, 0u);
    EXPECT_EQ(r.resources[0].after, "new_a");
    EXPECT_EQ(r.resources[1].index, 2u);
    EXPECT_TRUE(r.resources[1].fragments.empty());
    EXPECT_EQ(r.resources[2].index, 3u);
    EXPECT_EQ(r.resources[2].before, r.resources[2].after);

    // The prepared output holds its own copy, taken when the report was complete.
    ASSERT_TRUE(outcome->prepared);
    EXPECT_EQ(outcome->prepared->report, r);
    EXPECT_EQ(progress.stage(), "Ready to save");
    EXPECT_EQ(progress.done_count(), 1u);
    EXPECT_EQ(progress.total_count(), 1u);
}

TEST_F(PipelineTest, EmptyArchiveIsReadyToSave) {
    auto outcome = convert(archive_of({}), make_rules({"a"}, "b"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->report.status, "Ready to save");
    EXPECT_TRUE(outcome->report.resources.empty());
    EXPECT_EQ(outcome->report.output_bytes, 56u);
}

// What each stage shows at its checkpoints: (stage, done, total) seen when the hook runs.
TEST_F(PipelineTest, EveryStageCountsItsUnits) {
    const ByteVec archive = archive_of({srv_entry("old_0", "eaid://old"), srv_entry("b", "eaid://b"),
                                        entry("empty", "GfxSRVResource", 2)});
    Progress progress;
    struct Seen {
        Checkpoint where;
        std::uint64_t index;
        std::string stage;
        std::uint64_t done, total;
    };
    std::vector<Seen> seen;
    EngineHooks hooks;
    hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t index) {
        seen.push_back({where, index, progress.stage(), progress.done_count(), progress.total_count()});
    };
    auto outcome = convert(archive, make_rules({"old"}, "new"), hooks, 1, &progress);
    ASSERT_TRUE(outcome) << outcome.error().text();

    auto check = [&](Checkpoint where, std::string_view stage, auto expected_done) {
        bool any = false;
        for (const Seen& s : seen) {
            if (s.where != where) continue;
            any = true;
            EXPECT_EQ(s.stage, stage);
            EXPECT_EQ(s.total, stage == "Reading ERP" ? 0u : 3u);
            EXPECT_EQ(s.done, expected_done(s.index)) << stage << " at " << s.index;
        }
        EXPECT_TRUE(any) << stage;
    };
    check(Checkpoint::after_read, "Reading ERP", [](std::uint64_t) { return 0u; });
    check(Checkpoint::identifier_entry, "Checking identifier conflicts", [](std::uint64_t i) { return i; });
    // One worker runs the jobs in order, so each job starts after the ones before it returned.
    check(Checkpoint::analysis_start, "Analyzing and rebuilding resource contents", [](std::uint64_t i) { return i; });
    check(Checkpoint::analysis_done, "Analyzing and rebuilding resource contents", [](std::uint64_t) { return 3u; });
    check(Checkpoint::directory_entry, "Writing temporary ERP and recalculating offsets", [](std::uint64_t) { return 0u; });
    check(Checkpoint::data_entry, "Writing temporary ERP and recalculating offsets", [](std::uint64_t i) { return i; });
    check(Checkpoint::verify_resource, "Verifying saved structure, payloads and hashes", [](std::uint64_t i) { return i; });
    check(Checkpoint::verify_done, "Verifying saved structure, payloads and hashes", [](std::uint64_t) { return 3u; });
}

class CancelTest : public ConversionTest, public ::testing::WithParamInterface<Checkpoint> {};

// Setting the flag at any checkpoint ends the conversion with the error, never a blocked
// report, and leaves no temporary file (the fixture checks TMPDIR).
TEST_P(CancelTest, EndsWithTheErrorAndNoFile) {
    std::vector<EntrySpec> entries;
    for (int i = 0; i < 4; ++i) {
        entries.push_back(entry("old_" + std::to_string(i), "GfxSRVResource", 2,
                                {fragment("DATA", build_srv("eaid://old/a"), kZstd), fragment("MORE", build_srv("eaid://b"))}));
    }
    const ByteVec archive = archive_of(entries);
    Progress progress;
    EngineHooks hooks;
    std::uint64_t done_at_cancel = 0;
    hooks.at_checkpoint = [&](Checkpoint where, std::uint64_t index) {
        // Mid-stage for the per-unit points: the third unit, or the second fragment.
        const std::uint64_t at = where == Checkpoint::analysis_fragment ? 1 : 2;
        const bool per_unit = where != Checkpoint::after_read && where != Checkpoint::analysis_done &&
                              where != Checkpoint::verify_done;
        if (where == GetParam() && (!per_unit || index == at) && !progress.cancelled()) {
            done_at_cancel = progress.done_count();
            progress.request_cancel();
        }
    };
    auto outcome = convert(archive, make_rules({"old"}, "new"), hooks, 2, &progress);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "Conversion cancelled.");
    if (GetParam() == Checkpoint::verify_resource) {
        // Resources that passed before the flag was seen stay counted; none after it.
        EXPECT_LE(progress.done_count(), done_at_cancel + 1);
        EXPECT_LT(progress.done_count(), 4u);
    }
    if (GetParam() == Checkpoint::analysis_fragment || GetParam() == Checkpoint::analysis_start) {
        EXPECT_EQ(progress.done_count(), 4u);  // every job counts, cancelled ones too
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachPoint, CancelTest,
                         ::testing::Values(Checkpoint::after_read, Checkpoint::identifier_entry,
                                           Checkpoint::analysis_start, Checkpoint::analysis_fragment,
                                           Checkpoint::analysis_done, Checkpoint::directory_entry,
                                           Checkpoint::data_entry, Checkpoint::verify_resource,
                                           Checkpoint::verify_done));

TEST_F(PipelineTest, CancelBeforeStartStillReadsTheFile) {
    Progress progress;
    progress.request_cancel();
    auto missing = convert_archive(scratch_->work() / "missing.erp", make_rules({"a"}, "b"), progress, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().root(), "No such file or directory");
    auto malformed = convert(to_bytes("garbage"), make_rules({"a"}, "b"), {}, std::nullopt, &progress);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "Conversion cancelled.");
}

TEST_F(PipelineTest, PreparedOutputLivesAsLongAsItsLastHolder) {
    std::shared_ptr<PreparedOutput> shared;
    {
        auto outcome = convert(archive_of({srv_entry("old", "eaid://old")}), make_rules({"old"}, "new"));
        ASSERT_TRUE(outcome) << outcome.error().text();
        shared = outcome->prepared;
    }
    // The outcome is gone; the shared handle keeps the file.
    const std::filesystem::path path = shared->file.path();
    EXPECT_EQ(path.parent_path(), scratch_->tmp());
    EXPECT_TRUE(std::filesystem::exists(path));
    shared.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PipelineTest, ReportCloneSharesNothing) {
    auto outcome = convert(archive_of({srv_entry("old", "eaid://old")}), make_rules({"old"}, "new"));
    ASSERT_TRUE(outcome);
    Report copy = outcome->report.clone();
    // The change lists are shared until one side changes them.
    ChangeList& changes = copy.resources.at(0).fragments.at(0).changes;
    changes.push_back({"extra", 0, "a", "b"});
    EXPECT_EQ(outcome->report.resources.at(0).fragments.at(0).changes.size(), 1u);
    changes.clear();
    EXPECT_EQ(outcome->report.resources.at(0).fragments.at(0).changes.size(), 1u);
    copy.status = "Saved";
    copy.resources.clear();
    copy.rules.sources.clear();
    EXPECT_EQ(outcome->report.status, "Ready to save");
    EXPECT_EQ(outcome->report.resources.size(), 1u);
    EXPECT_EQ(outcome->report.rules.sources.size(), 1u);
}

// ---- the digest that follows the writer ---------------------------------------------------
// With no look at the file before it is read back, the output's digest is taken while the file
// is written, in 4 MiB pieces; these conversions run that way.

// A changed resource first, so the digest follows the writer from the start, then `bulk`
// untouched resources of `size` bytes each (no source in them).
ByteVec archive_with_bulk(int bulk, std::size_t size) {
    std::vector<EntrySpec> entries = {srv_entry("old_a", "eaid://old/x", kZstd)};
    for (int i = 0; i < bulk; ++i) {
        ByteVec filler(size);
        for (std::size_t j = 0; j < size; ++j) filler[j] = static_cast<std::uint8_t>(j * 31 + (j >> 20) + i);
        entries.push_back(entry("bulk_" + std::to_string(i), "GfxMeshRes", 65536, {fragment("temp", std::move(filler))}));
    }
    return archive_of(std::move(entries));
}

TEST_F(PipelineTest, FollowingDigestIsTheDigestOfTheFileAcrossManyPieces) {
    // Three full pieces of the digest and a partial one; the renaming keeps every size, so a
    // digest of any other file of that size would pass its length check.
    const ByteVec input = archive_with_bulk(3, (std::size_t{4} << 20) + 12345);
    auto outcome = convert(input, make_rules({"old"}, "new"), {}, 2);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ByteVec out = output_bytes(*outcome);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_EQ(outcome->report.output_bytes, out.size());
    EXPECT_EQ(outcome->report.output_md5, to_hex(md5_of(out)));

    const std::filesystem::path saved = scratch_->work() / "saved.erp";
    ASSERT_TRUE(save_output(*outcome->prepared, saved));
    auto saved_bytes = read_whole_file(saved);
    ASSERT_TRUE(saved_bytes);
    EXPECT_EQ(to_hex(md5_of(saved_bytes->bytes())), outcome->report.output_md5);
}

TEST_F(PipelineTest, DamageWhileTheDigestFollowsIsRefused) {
    const ByteVec input = archive_with_bulk(2, std::size_t{5} << 20);
    // The first fragment's data, the changed resource's, starts at the data offset.
    const auto damage_first_fragment = [&] {
        const std::vector<std::string> names = leftovers();
        ASSERT_EQ(names.size(), 1u);
        const int fd = ::open((scratch_->tmp() / names[0]).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::uint8_t field[8];
        ASSERT_EQ(::pread(fd, field, sizeof field, 32), 8);  // header: u64 data offset
        const off_t at = static_cast<off_t>(load_u64(field)) + 2;
        std::uint8_t byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
        byte ^= 0x01;
        ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
        ::close(fd);
    };
    // While the last entry is written (the earlier ones are on the disk and being digested), and
    // while the first resource is verified with the digest still reading the file.
    const std::vector<std::pair<Checkpoint, std::uint64_t>> moments = {{Checkpoint::data_entry, 2},
                                                                        {Checkpoint::verify_resource, 0}};
    for (const auto& [where, index] : moments) {
        EngineHooks hooks;
        hooks.at_checkpoint = [&](Checkpoint at, std::uint64_t i) {
            if (at == where && i == index) damage_first_fragment();
        };
        auto outcome = convert(input, make_rules({"old"}, "new"), hooks, 1);
        EXPECT_EQ(outcome ? "passed" : outcome.error().text(), "Verification: packed data mismatch")
            << static_cast<int>(where);
        EXPECT_TRUE(leftovers().empty());
    }
}

// ---- the decode budget, shrunk -------------------------------------------------------------
// Two analysis jobs on two workers and a budget of 64 KiB: job 0 takes its share and keeps it
// until a thread has begun to wait for one, so job 1 meets the budget full. Job 1's rewrites
// take far less than the budget, so a job that waited while holding a share would still get
// its next one and the test would see it, instead of waiting forever on itself.

constexpr std::uint64_t kShrunkBudget = 64 * 1024;

// Holds job 0 at its decode, its share taken, until a thread waits for the budget, and job 1 at
// its start until then; counts each job's decodes and keeps every look a waiting thread gave.
// A wait that outlasts any schedule is given up and noted, so a broken step fails the test
// instead of hanging it.
class BudgetSteps {
public:
    EngineHooks hooks() {
        EngineHooks hooks;
        hooks.decode_budget_bytes = kShrunkBudget;
        hooks.at_checkpoint = [this](Checkpoint where, std::uint64_t index) {
            thread_local std::uint64_t job = 0;
            if (where == Checkpoint::analysis_start) {
                job = index;
                if (job == 1) wait_for([&] { return first_holds_; });
            } else if (where == Checkpoint::analysis_decode) {
                bool hold = false;
                {
                    std::lock_guard lock(mutex_);
                    ++decodes_[job];
                    hold = job == 0 && !first_holds_;
                    if (hold) first_holds_ = true;
                }
                changed_.notify_all();
                if (hold) wait_for([&] { return !waits_.empty(); });
            }
        };
        hooks.before_budget_wait = [this](const BudgetWait& wait) {
            {
                std::lock_guard lock(mutex_);
                waits_.push_back(wait);
            }
            changed_.notify_all();
        };
        return hooks;
    }

    [[nodiscard]] std::vector<BudgetWait> waits() const { return waits_; }
    [[nodiscard]] int decodes(std::uint64_t job) const { return decodes_[job]; }
    [[nodiscard]] bool gave_up() const { return gave_up_; }

private:
    template <class Ready>
    void wait_for(Ready ready) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), ready)) gave_up_ = true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool first_holds_ = false;
    std::vector<BudgetWait> waits_;
    int decodes_[2] = {0, 0};
    bool gave_up_ = false;
};

// A document of many renamed texts, so that its rewrite's share is several times its size.
ByteVec renamed_document() {
    std::vector<BxmlNode> points(20, bxml_text_node("old_point"));
    return build_bxml(bxml_element("spline", {{"ref", "old_path"}}, std::move(points)));
}

struct BudgetCase {
    std::string name;
    EntrySpec renamed;  // job 1
    // The bytes job 0 holds, given job 1's decoded bytes: they leave room for job 1's first
    // share or not.
    std::uint64_t (*held_by_first)(std::uint64_t renamed_bytes);
    int decodes;  // of job 1
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetTest : public ConversionTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, WaitingJobsHoldNothingAndConvertAsWithoutTheBudget) {
    const BudgetCase& c = GetParam();
    std::uint64_t renamed_bytes = 0;
    for (const FragmentSpec& f : c.renamed.fragments) renamed_bytes += f.payload.size();
    ASSERT_LT(renamed_bytes * 2, kShrunkBudget);
    const Bytes first = c.renamed.fragments[0].payload;
    const std::uint64_t share = rewrite_share(first, rewrite_cost(first, c.renamed.type_name, c.renamed.type_version, 0),
                                              c.renamed.type_version, make_rules({"old"}, "new"), kShrunkBudget,
                                              c.renamed.fragments[0].codec);
    ASSERT_LT(renamed_bytes + share, kShrunkBudget);
    const ByteVec held(c.held_by_first(renamed_bytes), 'z');
    const ByteVec input = archive_of({entry("plain", "OpaqueRes", 1, {fragment("DATA", held)}), c.renamed});
    const Rules rules = make_rules({"old"}, "new");

    BudgetSteps steps;
    auto outcome = convert(input, rules, steps.hooks(), 2);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(steps.gave_up());
    const std::vector<BudgetWait> waits = steps.waits();
    ASSERT_FALSE(waits.empty());
    for (const BudgetWait& w : waits) {
        EXPECT_EQ(w.held, 0u);
        EXPECT_GT(w.in_use + w.wanted, kShrunkBudget);
    }
    EXPECT_EQ(steps.decodes(0), 1);
    EXPECT_EQ(steps.decodes(1), c.decodes);

    auto unbounded = convert(input, rules, {}, 1);
    ASSERT_TRUE(unbounded) << unbounded.error().text();
    EXPECT_TRUE(output_bytes(*outcome) == output_bytes(*unbounded)) << "the archives differ";
    EXPECT_EQ(outcome->report.string_changes, unbounded->report.string_changes);
}

// Job 0 leaves no room for job 1's first share, which then waits; or leaves room for it but not
// for the rewrite, so job 1 gives its share back, waits and decodes again. A companion pair
// holds both fragments under one share and starts over when it cannot grow. The fragments are
// stored, so that their shares hold no codec context, which alone would fill this budget.
INSTANTIATE_TEST_SUITE_P(
    Shrunk, BudgetTest,
    ::testing::Values(
        BudgetCase{"FirstShareWaits", srv_entry("old_srv", "eaid://old/point", kStored),
                   [](std::uint64_t bytes) { return kShrunkBudget - bytes + 1; }, 1},
        BudgetCase{"GrowthGivesBackAndDecodesAgain", srv_entry("old_srv", "eaid://old/point", kStored),
                   [](std::uint64_t bytes) { return kShrunkBudget - 2 * bytes; }, 2},
        BudgetCase{"CompanionPairStartsOver",
                   entry("spline", "AISplineData", 1,
                         {fragment("BXML", renamed_document(), kStored),
                          fragment("TSMD", measure_tsmd(renamed_document()).value(), kStored)}),
                   [](std::uint64_t bytes) { return kShrunkBudget - 2 * bytes; }, 3}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrell::test
