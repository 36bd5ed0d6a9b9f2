// The job bodies with real engine calls: the one message each job sends, the repaint after it,
// a send after the window has gone, and work that stops by an exception.

#include "app/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "engine/log.hpp"
#include "engine/new_file.hpp"
#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"

namespace vantrell::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the window: it counts immediate repaint requests, ignores delayed ones and reports
// no dropped files, so each test can compare `repaints` with the number of messages the jobs sent.
class CountingContext : public WindowContext {
public:
    void request_repaint() override { ++repaints; }
    void request_repaint_after(int) override {}
    [[nodiscard]] std::vector<std::optional<fs::path>> dropped_files() const override { return {}; }
    std::atomic<int> repaints{0};
};

// Two SRV resources that name the hero; renaming them gives a verified result.
ByteVec renamable_archive() {
    // Both SRV paths contain "hero", so the rules `make_rules({"hero"}, "villain")` built in
    // `convert_in_job` match each of them; this is where the count of 2 renamed resources comes
    // from.
    ArchiveSpec spec;
    spec.entries.push_back(entry("hero_body", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://hero/body"))}));
    spec.entries.push_back(entry("hero_wheel", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://hero/w"))}));
    return build_archive(spec).bytes;
}

// Uses the `ConversionTest` fixture for `scratch_`, `write_input` and `leftovers`, which supply
// input files and the check for left-over temporary files. Each test gets a new counting context
// and a new progress object.
class JobsTest : public ConversionTest {
protected:
    // Runs a conversion job to its message, with the receiver still open.
    WorkerMessage::Conversion convert_in_job(const fs::path& input, EngineHooks hooks = {}) {
        // `tx` is moved into the job. Once `run_conversion_job` returns, no sender is left, so
        // `received` sees either the single message or a closed channel.
        auto [tx, rx] = make_channel<WorkerMessage>();
        run_conversion_job(ConversionJob{input, make_rules({"hero"}, "villain"), progress, std::move(tx), ctx,
                                         std::move(hooks)});
        // Each conversion run, whether it succeeds, fails or is cancelled, must request exactly
        // one repaint. Callers that reuse `ctx` reset the count to 0 first.
        EXPECT_EQ(ctx->repaints, 1);
        // If the message is not a conversion, `std::get` throws `bad_variant_access`, and the test
        // fails.
        return std::get<WorkerMessage::Conversion>(received(rx).kind);
    }

    // The message waiting in the channel; the job's sender is gone, so nothing else will come.
    static WorkerMessage received(Receiver<WorkerMessage>& rx) {
        // `try_receive` does not block. The job ran synchronously on this thread, so its message
        // is already queued if it was sent at all.
        auto polled = rx.try_receive();
        EXPECT_TRUE(std::holds_alternative<WorkerMessage>(polled));
        // If `polled` held `ChannelClosed`, the expectation above has already failed, and this
        // `std::get` throws, which stops the test.
        return std::get<WorkerMessage>(std::move(polled));
    }

    // The outcome holding the other reference to the prepared output is destroyed when
    // `conversion` goes out of scope. The caller therefore gets the only reference, which the save
    // test checks with `use_count() == 1`.
    std::shared_ptr<PreparedOutput> verified_output() {
        auto conversion = convert_in_job(write_input(renamable_archive()));
        auto& outcome = std::get<std::unique_ptr<ConversionOutcome>>(conversion.result);
        EXPECT_TRUE(outcome->prepared);
        return outcome->prepared;
    }

    std::shared_ptr<CountingContext> ctx = std::make_shared<CountingContext>();
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
};

TEST_F(JobsTest, ConversionSendsTheVerifiedOutcome) {
    auto conversion = convert_in_job(write_input(renamable_archive()));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ConversionOutcome>>(conversion.result));
    const ConversionOutcome& outcome = *std::get<std::unique_ptr<ConversionOutcome>>(conversion.result);
    // A successful conversion ends with `kStatusReadyToSave` both as the report status and as the
    // progress stage.
    EXPECT_EQ(outcome.report.status, kStatusReadyToSave);
    EXPECT_EQ(outcome.report.renamed_resources, 2u);
    // The engine chose the count itself: one worker for an archive this small.
    EXPECT_EQ(outcome.report.workers, 1u);
    ASSERT_TRUE(outcome.prepared);
    EXPECT_TRUE(fs::exists(outcome.prepared->file.path()));
    EXPECT_EQ(progress->stage(), kStatusReadyToSave);
}

TEST_F(JobsTest, ConversionSendsTheWholeErrorChain) {
    // The input does not exist, so the expected text chains the read failure and the path with the
    // operating system's message.
    auto conversion = convert_in_job(scratch_->work() / "missing.erp");
    ASSERT_TRUE(std::holds_alternative<std::string>(conversion.result));
    EXPECT_EQ(std::get<std::string>(conversion.result),
              "Cannot read " + (scratch_->work() / "missing.erp").string() + ": No such file or directory");

    // The cancel is requested on a new `Progress` before the job starts, so the job must end with
    // `kConversionCancelled` and not with a result.
    progress = std::make_shared<Progress>();
    progress->request_cancel();
    // Reset because `convert_in_job` expects exactly one repaint per run.
    ctx->repaints = 0;
    auto cancelled = convert_in_job(write_input(renamable_archive()));
    EXPECT_EQ(std::get<std::string>(cancelled.result), kConversionCancelled);
}

TEST_F(JobsTest, AnExceptionInsideTheEngineBecomesTheStoppedWorkerText) {
    // Thrown after the new archive was written and verified: the temporary file must still go
    // (the fixture checks that nothing is left in TMPDIR).
    EngineHooks hooks;
    // Throws only at `verify_done`. By then the temporary archive exists, and the job must still
    // report `kConversionWorkerStopped`.
    hooks.at_checkpoint = [](Checkpoint where, std::uint64_t) {
        if (where == Checkpoint::verify_done) throw std::runtime_error("boom");
    };
    auto conversion = convert_in_job(write_input(renamable_archive()), std::move(hooks));
    ASSERT_TRUE(std::holds_alternative<std::string>(conversion.result));
    EXPECT_EQ(std::get<std::string>(conversion.result), kConversionWorkerStopped);
}

TEST_F(JobsTest, AnExceptionOnAnEngineWorkerBecomesTheStoppedWorkerText) {
    // Thrown inside an analysis job and inside a verification job, both on the engine's pool;
    // the second one leaves a written temporary archive to remove.
    for (const Checkpoint inside : {Checkpoint::analysis_start, Checkpoint::verify_resource}) {
        // Labels any failure with the numeric checkpoint, so it is clear which of the two
        // iterations broke.
        SCOPED_TRACE(static_cast<int>(inside));
        EngineHooks hooks;
        hooks.at_checkpoint = [inside](Checkpoint where, std::uint64_t) {
            // A `bad_alloc`, unlike the `runtime_error` in the test above, shows the
            // stopped-worker text is not tied to a single exception type.
            if (where == inside) throw std::bad_alloc();
        };
        ctx->repaints = 0;
        auto conversion = convert_in_job(write_input(renamable_archive()), std::move(hooks));
        ASSERT_TRUE(std::holds_alternative<std::string>(conversion.result));
        EXPECT_EQ(std::get<std::string>(conversion.result), kConversionWorkerStopped);
        // After the `verify_resource` case, the written temporary archive must already have been
        // removed.
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(JobsTest, AVerifiedOutcomeNobodyReceivesIsDeletedOnTheJobThread) {
    auto [tx, rx] = make_channel<WorkerMessage>();
    { Receiver<WorkerMessage> gone = std::move(rx); }  // the window closed during the conversion
    EngineHooks hooks;
    fs::path temporary;
    // Records the temporary path just before verification, so the test can afterwards check that
    // the file was deleted.
    hooks.before_verify = [&](const TempFile& file) { temporary = file.path(); };
    run_conversion_job(ConversionJob{write_input(renamable_archive()), make_rules({"hero"}, "villain"), progress,
                                     std::move(tx), ctx, std::move(hooks)});
    ASSERT_FALSE(temporary.empty());
    // The outcome nobody received was released inside `run_conversion_job`, and the temporary
    // archive went with it.
    EXPECT_FALSE(fs::exists(temporary));
    // The repaint is still requested even though the send failed.
    EXPECT_EQ(ctx->repaints, 1);
}

TEST_F(JobsTest, SaveSendsThePathAndKeepsTheResultForAnotherSave) {
    auto prepared = verified_output();
    const fs::path destination = scratch_->work() / "out.erp";
    auto [tx, rx] = make_channel<WorkerMessage>();
    // `prepared` is copied into the job, so until the job ends the temporary archive has two
    // owners.
    run_save_job(SaveJob{prepared, destination, std::move(tx), ctx});
    auto save = std::get<WorkerMessage::Save>(received(rx).kind);
    EXPECT_EQ(std::get<fs::path>(save.result), destination);
    EXPECT_TRUE(fs::exists(destination));
    // The job's reference is gone; the window's keeps the temporary archive for a second save.
    EXPECT_EQ(prepared.use_count(), 1);
    EXPECT_TRUE(fs::exists(prepared->file.path()));
    // Two repaints: one from the conversion inside `verified_output`, one from this save.
    EXPECT_EQ(ctx->repaints, 2);
}

TEST_F(JobsTest, SaveToAnExistingFileSendsTheRefusalAndChangesNothing) {
    auto prepared = verified_output();
    const fs::path destination = scratch_->work() / "taken.erp";
    // Existing content that the refused save must leave untouched.
    std::ofstream(destination) << "mine";
    auto [tx, rx] = make_channel<WorkerMessage>();
    run_save_job(SaveJob{prepared, destination, std::move(tx), ctx});
    auto save = std::get<WorkerMessage::Save>(received(rx).kind);
    EXPECT_EQ(std::get<std::string>(save.result), kDestinationExists);
    auto kept = read_whole_file(destination);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->begin(), kept->end()), "mine");
}

TEST_F(JobsTest, ExportWritesTheReportCopyInEitherForm) {
    auto prepared = verified_output();
    for (bool json : {true, false}) {
        const fs::path destination = scratch_->work() / (json ? "log.json" : "log.txt");
        auto [tx, rx] = make_channel<WorkerMessage>();
        // The job gets its own copy of the report, so the prepared output's report is only read
        // afterwards.
        run_log_export_job(LogExportJob{prepared->report.clone(), destination, json, std::move(tx), ctx});
        auto exported = std::get<WorkerMessage::LogExport>(received(rx).kind);
        EXPECT_EQ(std::get<fs::path>(exported.result), destination);

        const fs::path expected = scratch_->work() / (json ? "expected.json" : "expected.txt");
        // The expected file is written directly with `write_log` in the same format. The job's
        // output must match it byte for byte.
        ASSERT_TRUE(write_log(prepared->report, expected, json ? LogFormat::json : LogFormat::text));
        auto written = read_whole_file(destination);
        auto wanted = read_whole_file(expected);
        ASSERT_TRUE(written && wanted);
        EXPECT_EQ(std::string(written->begin(), written->end()), std::string(wanted->begin(), wanted->end()));
    }

    // An existing destination is refused like a save.
    auto [tx, rx] = make_channel<WorkerMessage>();
    // `log.json` was written by the first loop iteration, so this destination already exists.
    run_log_export_job(LogExportJob{prepared->report.clone(), scratch_->work() / "log.json", true, std::move(tx), ctx});
    auto refused = std::get<WorkerMessage::LogExport>(received(rx).kind);
    EXPECT_EQ(std::get<std::string>(refused.result), kDestinationExists);
}

TEST(FinishGuardedJob, AnExceptionEndsTheJobWithAClosedChannelInsteadOfTheProcess) {
    CountingContext ctx;
    auto [tx, rx] = make_channel<WorkerMessage>();
    // The body throws. The sender is closed with no message sent, and one repaint is still
    // requested.
    finish_guarded_job(tx, ctx, []() -> WorkerMessage { throw std::bad_alloc(); });
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(rx.try_receive()));
    EXPECT_EQ(ctx.repaints, 1);

    auto [tx2, rx2] = make_channel<WorkerMessage>();
    // A body that returns normally has its message delivered through `tx2`.
    finish_guarded_job(tx2, ctx, [] { return WorkerMessage{WorkerMessage::Save{fs::path("a.erp")}}; });
    auto polled = rx2.try_receive();
    ASSERT_TRUE(std::holds_alternative<WorkerMessage>(polled));
    EXPECT_EQ(std::get<fs::path>(std::get<WorkerMessage::Save>(std::get<WorkerMessage>(polled).kind).result), "a.erp");
}

}  // namespace
}  // namespace vantrell::test
