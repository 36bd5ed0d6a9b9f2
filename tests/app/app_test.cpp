// The window's state and frame logic without a window: job messages, dropped files, the
// discard rule and the log filter, with real conversion outcomes from small archives.

#include "app/app.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "engine/log.hpp"
#include "support/archive_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"

namespace vantrell::test {
namespace {

// Records what the frame logic asks of the window; tests put files in `drops`.
class FakeWindow final : public WindowContext {
public:
    // Each call is counted, but the tests judge waiting through `repaint_after` instead.
    void request_repaint() override { ++repaints; }
    // Delays are kept in call order so a test can compare the whole list; one busy frame with
    // nothing received gives {100}.
    void request_repaint_after(int milliseconds) override { repaint_after.push_back(milliseconds); }
    // Returns a copy of `drops`, so the same drops come back on every frame until a test clears
    // them.
    std::vector<std::optional<std::filesystem::path>> dropped_files() const override { return drops; }

    int repaints = 0;
    std::vector<int> repaint_after;
    // An empty entry stands for a drop that carried no path; the app skips it and takes the first
    // entry that has one.
    std::vector<std::optional<std::filesystem::path>> drops;
};

// Only the entries differ from a default spec, and the caller gets just the archive bytes.
ByteVec archive_of(std::vector<EntrySpec> entries) {
    ArchiveSpec spec;
    spec.entries = std::move(entries);
    return build_archive(spec).bytes;
}

// The DATA fragment holds an SRV body naming `uri`, so a source inside the uri is something the
// conversion renames rather than an issue that blocks it.
EntrySpec srv_entry(std::string id, std::string_view uri) {
    return entry(std::move(id), "GfxSRVResource", 2, {fragment("DATA", build_srv(uri))});
}

// A resource of a type no adapter knows: a source inside it blocks the conversion.
EntrySpec opaque_entry(std::string id) { return entry(std::move(id), "OpaqueRes", 1, {fragment("DATA", "car_a")}); }

// The outcome travels behind a unique_ptr inside the Conversion alternative. A plain string in the
// same alternative means the job failed, and each failure helper below builds its message the same
// way.
WorkerMessage conversion(ConversionOutcome outcome) {
    return WorkerMessage{WorkerMessage::Conversion{std::make_unique<ConversionOutcome>(std::move(outcome))}};
}
WorkerMessage conversion_failed(std::string text) { return WorkerMessage{WorkerMessage::Conversion{std::move(text)}}; }
WorkerMessage saved(std::filesystem::path path) { return WorkerMessage{WorkerMessage::Save{std::move(path)}}; }
WorkerMessage save_failed(std::string text) { return WorkerMessage{WorkerMessage::Save{std::move(text)}}; }
WorkerMessage exported(std::filesystem::path path) { return WorkerMessage{WorkerMessage::LogExport{std::move(path)}}; }
WorkerMessage export_failed(std::string text) { return WorkerMessage{WorkerMessage::LogExport{std::move(text)}}; }

// Each test gets a fresh App, a FakeWindow and the fixture's scratch space, whose leftovers()
// lists the temporary archives that results still hold.
class AppLogic : public ConversionTest {
protected:
    // The app lets go of its result before the fixture looks for leftover temporary archives.
    void TearDown() override {
        app = App();
        ConversionTest::TearDown();
    }

    // The archive holds one SRV entry whose uri contains car_a, renamed to car_b, so the outcome
    // is prepared. The expectation reports the conversion's error text when there is no outcome at
    // all.
    ConversionOutcome verified() {
        auto outcome = convert(archive_of({srv_entry("car_a", "eaid://car_a/body")}), make_rules({"car_a"}, "car_b"));
        EXPECT_TRUE(outcome && outcome->prepared) << (outcome ? "" : outcome.error().text());
        return std::move(*outcome);
    }
    // Each opaque entry holds car_a in a resource no adapter knows, so `issues` entries give
    // exactly that many issues and no prepared output; 3 gives "3 issue(s)".
    ConversionOutcome blocked(int issues) {
        std::vector<EntrySpec> entries;
        for (int i = 0; i < issues; ++i) entries.push_back(opaque_entry("res_" + std::to_string(i)));
        auto outcome = convert(archive_of(std::move(entries)), make_rules({"car_a"}, "car_b"));
        EXPECT_TRUE(outcome && !outcome->prepared);
        return std::move(*outcome);
    }

    // Makes the app busy with a job whose sender the test keeps.
    Sender<WorkerMessage> start_job() {
        // Holding the receiver in `worker_rx` is what makes the app busy. The sender goes to the
        // test, and dropping it closes the channel, which logic() reports as a stopped worker.
        auto [sender, receiver] = make_channel<WorkerMessage>();
        app.worker_rx.emplace(std::move(receiver));
        return std::move(sender);
    }
    // One frame in which the job's message has arrived.
    void deliver(WorkerMessage message) {
        Sender<WorkerMessage> sender = start_job();
        // send() hands the message back when nobody can receive it, so an empty result means it
        // was queued.
        ASSERT_FALSE(sender.send(std::move(message)).has_value());
        // A single frame both takes the message and applies it; the sender is only dropped
        // afterwards, when this function returns.
        app.logic(window);
    }
    // Puts the app in the verified state with the given filter.
    void verified_result() { deliver(conversion(verified())); }

    App app;
    FakeWindow window;
};

// A new app shows one empty source field, holds no input, result or error, and has a progress
// object that is neither started nor cancelled.
TEST_F(AppLogic, StartsIdleWithOneEmptySource) {
    EXPECT_EQ(app.status, "Choose an ERP file to get started.");
    EXPECT_EQ(app.sources, std::vector<std::string>{""});
    EXPECT_FALSE(app.busy());
    EXPECT_FALSE(app.input_path || app.report || app.prepared || app.error);
    ASSERT_TRUE(app.progress);
    EXPECT_EQ(app.progress->stage(), "");
    EXPECT_FALSE(app.progress->cancelled());
}

// Fixing the elapsed time and the worker count makes the status text exact. The upper-case filter
// still selects the rows containing car_b, which shows that the filter is lowered before matching.
TEST_F(AppLogic, VerifiedConversionSetsResultLogAndStatus) {
    ConversionOutcome outcome = verified();
    outcome.report.elapsed_seconds = 0.04;
    outcome.report.workers = 1;
    const Report expected = outcome.report;
    app.error = "left by the Convert click";  // the message does not touch the error line
    app.filter = "CAR_B";
    deliver(conversion(std::move(outcome)));

    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.status, "Verified in 0.0s using 1 workers. Save the converted ERP when ready.");
    ASSERT_TRUE(app.report);
    EXPECT_EQ(*app.report, expected);
    EXPECT_TRUE(app.prepared);
    EXPECT_EQ(app.log_lines, report_lines(expected));
    EXPECT_EQ(app.visible_rows, collect_matching_rows(app.log_lines, "car_b"));
    EXPECT_FALSE(app.visible_rows.empty());
    EXPECT_LT(app.visible_rows.size(), app.log_lines.size());
    EXPECT_EQ(app.error, "left by the Convert click");
    EXPECT_TRUE(window.repaint_after.empty()) << "idle after the message";
}

// The time is rounded to one decimal rather than cut off: 0.96 shows as 1.0 and 12.34 as 12.3.
TEST_F(AppLogic, SecondsAreRoundedToOneDecimal) {
    for (const auto& [seconds, shown] : {std::pair{12.34, "12.3"}, std::pair{0.96, "1.0"}, std::pair{0.0, "0.0"}}) {
        ConversionOutcome outcome = verified();
        outcome.report.elapsed_seconds = seconds;
        outcome.report.workers = 4;
        deliver(conversion(std::move(outcome)));
        EXPECT_EQ(app.status,
                  std::string("Verified in ") + shown + "s using 4 workers. Save the converted ERP when ready.");
    }
}

// A blocked result still fills the report and the log, but leaves nothing that could be saved;
// with no filter, every log line is visible.
TEST_F(AppLogic, BlockedConversionHasNoPreparedOutput) {
    deliver(conversion(blocked(3)));
    EXPECT_EQ(app.status, "Conversion blocked: 3 issue(s). Details are in the log; you can export them.");
    ASSERT_TRUE(app.report);
    EXPECT_EQ(app.report->issues.size(), 3u);
    EXPECT_FALSE(app.prepared);
    EXPECT_EQ(app.log_lines, report_lines(*app.report));
    EXPECT_EQ(app.visible_rows.size(), app.log_lines.size());
}

// Every failure text goes to the error line and changes nothing else.
TEST_F(AppLogic, FailedJobsOnlySetTheErrorLine) {
    // A verified result comes first, so the loop can check that a failure leaves the result and
    // the log as they were.
    verified_result();
    const std::string status = app.status;
    const Report report = *app.report;
    const std::vector<std::string> lines = app.log_lines;
    // The error is reset after each kind, so every failure must set the error line anew.
    for (auto make : {conversion_failed, save_failed, export_failed}) {
        deliver(make("Cannot read x.erp: No such file or directory"));
        EXPECT_FALSE(app.busy());
        EXPECT_EQ(app.error, "Cannot read x.erp: No such file or directory");
        EXPECT_EQ(app.status, status);
        ASSERT_TRUE(app.report);
        EXPECT_EQ(*app.report, report);
        EXPECT_TRUE(app.prepared) << "the result stays ready to be saved elsewhere";
        EXPECT_EQ(app.log_lines, lines);
        app.error.reset();
    }
}

// A save rewrites the report's status and output, then rebuilds the log from the report, so its
// first line now starts with Saved.
TEST_F(AppLogic, SaveMarksTheReportSavedAndKeepsTheResult) {
    verified_result();
    const std::filesystem::path destination = scratch_->work() / "out.erp";
    deliver(saved(destination));
    EXPECT_EQ(app.status, "Saved: " + destination.string());
    ASSERT_TRUE(app.report);
    EXPECT_EQ(app.report->status, "Saved");
    EXPECT_EQ(app.report->output, destination);
    EXPECT_EQ(app.log_lines, report_lines(*app.report));
    EXPECT_EQ(app.log_lines.front().rfind("Saved", 0), 0u) << app.log_lines.front();
    EXPECT_EQ(app.visible_rows.size(), app.log_lines.size());
    EXPECT_TRUE(app.prepared) << "the same result can be saved again";

    // The swapped-in app has stale log lines but no report; a save then rebuilds the log from
    // nothing and drops the stale rows.
    App fresh;
    fresh.log_lines = {"stale"};
    fresh.visible_rows = {0};
    std::swap(app, fresh);
    deliver(saved(destination));  // no report: the log empties
    EXPECT_TRUE(app.log_lines.empty());
    EXPECT_TRUE(app.visible_rows.empty());
}

TEST_F(AppLogic, LogExportOnlyChangesTheStatus) {
    verified_result();
    const Report report = *app.report;
    const std::vector<std::string> lines = app.log_lines;
    // A path that is not valid UTF-8 is shown with U+FFFD.
    deliver(exported(std::filesystem::path("/logs/bad\xff.json")));
    EXPECT_EQ(app.status, "Log exported: /logs/bad\xEF\xBF\xBD.json");
    EXPECT_EQ(*app.report, report);
    EXPECT_EQ(app.log_lines, lines);
    EXPECT_FALSE(app.error);
}

TEST_F(AppLogic, ClosedChannelEndsTheJobWithTheWorkerError) {
    verified_result();
    const std::string status = app.status;
    {
        Sender<WorkerMessage> sender = start_job();
        // A frame with nothing received keeps the job running and asks to be drawn again after 100
        // ms, so the channel is polled again.
        app.logic(window);
        EXPECT_TRUE(app.busy()) << "nothing sent yet";
        EXPECT_EQ(window.repaint_after, std::vector<int>{100});
    }  // the job ends without sending
    // The sender was dropped at the end of the block, so this frame finds the channel closed and
    // ends the job. Only the error line changes; the earlier result stays.
    app.logic(window);
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.error, "The background worker stopped unexpectedly.");
    EXPECT_EQ(app.status, status);
    EXPECT_TRUE(app.report && app.prepared);
}

// The message is applied before the drops are read in the same frame. The first entry with a path
// becomes the input, and that discards the fresh result together with its temporary archive.
TEST_F(AppLogic, MessageFirstThenTheDroppedFileDiscardsIt) {
    window.drops = {std::nullopt, std::filesystem::path("/games/first.erp"), std::filesystem::path("/games/second.erp")};
    deliver(conversion(verified()));
    EXPECT_EQ(app.input_path, std::filesystem::path("/games/first.erp"));
    EXPECT_FALSE(app.report || app.prepared);
    EXPECT_TRUE(app.log_lines.empty());
    EXPECT_EQ(app.status, "Settings changed. Click Convert to analyze the ERP.");
    EXPECT_TRUE(leftovers().empty()) << "the temporary archive goes with the discarded result";
}

// A drop that arrives while the app is busy is ignored, not saved for later: the frame that ends
// the job leaves the input empty.
TEST_F(AppLogic, FilesDroppedWhileBusyAreNotKept) {
    Sender<WorkerMessage> sender = start_job();
    window.drops = {std::filesystem::path("/games/late.erp")};
    app.logic(window);
    EXPECT_FALSE(app.input_path);
    window.drops.clear();  // the next frame has no drops of its own
    ASSERT_FALSE(sender.send(conversion(blocked(1))).has_value());
    app.logic(window);
    EXPECT_FALSE(app.busy());
    EXPECT_FALSE(app.input_path);
    EXPECT_TRUE(app.report);
}

// Discarding a result clears the result, the log and the error, but keeps the inputs, the filter,
// the progress object and the running job.
TEST_F(AppLogic, DiscardResultKeepsInputsAndJob) {
    verified_result();
    app.input_path = "/games/track.erp";
    app.sources = {"car_a", "car_c"};
    app.target = "car_b";
    app.ignore_case = true;
    app.filter = "rename";
    app.error = "old";
    const std::shared_ptr<Progress> progress = app.progress;
    Sender<WorkerMessage> sender = start_job();

    app.discard_result();
    EXPECT_FALSE(app.prepared || app.report || app.error);
    EXPECT_TRUE(app.log_lines.empty());
    EXPECT_TRUE(app.visible_rows.empty());
    EXPECT_EQ(app.status, "Settings changed. Click Convert to analyze the ERP.");
    EXPECT_TRUE(leftovers().empty()) << "the last holder deleted the temporary archive";
    EXPECT_EQ(app.input_path, std::filesystem::path("/games/track.erp"));
    EXPECT_EQ(app.sources, (std::vector<std::string>{"car_a", "car_c"}));
    EXPECT_EQ(app.target, "car_b");
    EXPECT_TRUE(app.ignore_case);
    EXPECT_EQ(app.filter, "rename");
    EXPECT_EQ(app.progress, progress);
    EXPECT_TRUE(app.busy());
}

// With the receiver gone, send() returns the message. The outcome it holds keeps the temporary
// archive alive until `returned` goes out of scope at the end of the block.
TEST_F(AppLogic, UnreceivedVerifiedMessageDeletesItsArchive) {
    {
        Sender<WorkerMessage> sender = start_job();
        app.worker_rx.reset();  // the window closed
        std::optional<WorkerMessage> returned = sender.send(conversion(verified()));
        ASSERT_TRUE(returned.has_value());
        EXPECT_FALSE(leftovers().empty());
    }
    EXPECT_TRUE(leftovers().empty());
}

// Lowering uses full Unicode case rules, including the final form of sigma at the end of a word,
// and invalid bytes become U+FFFD.
TEST(Filter, LowerCasingIsFullUnicode) {
    struct Case {
        std::string text, lowered;
    };
    for (const Case& c : {
             Case{"RENAME Car_A", "rename car_a"},
             Case{"É", "é"},
             Case{"ΟΔΟΣ", "οδος"},             // final capital sigma becomes the final form
             Case{"ΣΑ", "σα"},                 // not at the end of a word
             Case{"ДОРОГА", "дорога"},
             Case{"bad \xff byte", "bad \xEF\xBF\xBD byte"},  // invalid UTF-8 is decoded lossily
             Case{"", ""},
         }) {
        EXPECT_EQ(lowercase_for_filter(c.text), c.lowered) << c.text;
    }
}

// A line is kept when it contains the lowered filter as a substring. An empty filter keeps every
// line, and a filter that is a single space keeps only the lines that contain a space.
TEST(Filter, MatchesSubstringsOfTheLowerCasedLines) {
    const std::vector<std::string> lines = {
        "RENAME 0 car_a -> car_b", "Blocked: 1 issue", "résumé_É", "ΟΔΟΣ", "nospace",
    };
    struct Case {
        std::string filter;
        std::vector<std::size_t> rows;
    };
    for (const Case& c : {
             Case{"", {0, 1, 2, 3, 4}},
             Case{" ", {0, 1}},
             Case{"CAR_A", {0}},
             Case{"car_a", {0}},
             Case{"é", {2}},
             Case{"É", {2}},
             Case{"οδος", {3}},
             Case{"ΟΔΟΣ", {3}},
             Case{"zzz", {}},
             Case{" car_b ", {}},  // the filter is not trimmed
         }) {
        EXPECT_EQ(collect_matching_rows(lines, lowercase_for_filter(c.filter)), c.rows) << "filter '" << c.filter << "'";
    }
    EXPECT_TRUE(row_matches_filter("", ""));
    EXPECT_FALSE(row_matches_filter("a", ""));
}

// apply_filter() lowers `app.filter` and recomputes the visible rows from `log_lines`; an empty
// filter shows all rows.
TEST(Filter, ApplyFilterFollowsTheFilterText) {
    App app;
    app.log_lines = {"RENAME a", "other", "rename b"};
    app.apply_filter();
    EXPECT_EQ(app.visible_rows, (std::vector<std::size_t>{0, 1, 2}));
    app.filter = "Rename";
    app.apply_filter();
    EXPECT_EQ(app.visible_rows, (std::vector<std::size_t>{0, 2}));
    app.filter = "none";
    app.apply_filter();
    EXPECT_TRUE(app.visible_rows.empty());
}

// The result is empty both when there are no drops and when no drop carries a path; otherwise it
// is the first path, even when later drops also have one.
TEST(DroppedPath, FirstWithAPathOrNothing) {
    FakeWindow window;
    EXPECT_FALSE(find_dropped_path(window));
    window.drops = {std::nullopt};
    EXPECT_FALSE(find_dropped_path(window));
    window.drops = {std::nullopt, std::filesystem::path("b.erp"), std::filesystem::path("c.erp")};
    EXPECT_EQ(find_dropped_path(window), std::filesystem::path("b.erp"));
}

}  // namespace
}  // namespace vantrell::test
