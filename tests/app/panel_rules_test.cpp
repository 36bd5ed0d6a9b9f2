// What the panels decide without drawing: the suggested save name, which controls each state
// of the window enables or shows, the summary cards, the widths at narrow sizes and the log
// row colours.

#include "app/panel_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/theme.hpp"
#include "support/run_program.hpp"

namespace vantrell {
namespace {

namespace fs = std::filesystem;

// The cases show the last extension being dropped whatever its case ("ERP" too) and "_renamed.erp"
// being appended to what remains. A name of only ".erp" is kept whole, and a path with no file
// name, or no path at all, gives the bare "renamed.erp".
TEST(SuggestedSaveName, TakesTheStemOfTheInputFileName) {
    struct Case {
        std::optional<fs::path> input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {fs::path("/games/track.main.erp"), "track.main_renamed.erp"},
        {fs::path("/games/track"), "track_renamed.erp"},
        {fs::path("/games/.erp"), ".erp_renamed.erp"},
        {fs::path("car.v2.ERP"), "car.v2_renamed.erp"},
        {fs::path("trailing."), "trailing_renamed.erp"},
        // An invalid byte in the stem becomes U+FFFD; a dot after it still counts.
        {fs::path("/x/bad\xff" "name.erp"), "bad\xEF\xBF\xBDname_renamed.erp"},
        {fs::path("/games/"), "renamed.erp"},
        {std::nullopt, "renamed.erp"},
    };
    for (const Case& c : cases) {
        // The streamed text names the failing case, and a missing input is labelled "no input".
        EXPECT_EQ(suggested_save_name(c.input), c.expected) << (c.input ? c.input->string() : "no input");
    }
}

// One App per row of the window's state table, as the frame logic leaves it.
struct StateRow {
    // Passed to SCOPED_TRACE, so a failed check names its row.
    const char* state;
    // Passed straight to steps_controls and results_controls rather than set on the App, since
    // app_in_state starts no job.
    bool busy;
    // Each of these three flags tells app_in_state which part of the App to fill in.
    bool input;
    bool report;
    bool prepared;
    // The controls this row expects, in the order given by the comments in the table below.
    StepsControls steps;
    ResultsControls results;
};

// The report comes with two log lines, both visible, so the results controls see a non-empty list.
// A prepared output needs a real temporary file in the scratch directory, because PreparedOutput
// takes one by move. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions that
// return void.
App app_in_state(const StateRow& row, const test::ScratchDir& scratch) {
    App app;
    if (row.input) app.input_path = "/games/track.erp";
    if (row.report) {
        app.report.emplace();
        app.log_lines = {"Ready to save | line", "RENAME [Mesh] a -> b"};
        app.visible_rows = {0, 1};
    }
    if (row.prepared) {
        auto file = TempFile::create_in(scratch.tmp());
        EXPECT_TRUE(file);
        app.prepared = std::make_shared<PreparedOutput>(PreparedOutput{Report{}, std::move(*file)});
    }
    return app;
}

// In these rows, convert needs an input and no job, and save needs a prepared output and no job.
// Cancel appears only while busy without a report, the job area whenever busy, and the export
// buttons with a report and no job. The log list and the empty state swap on whether there are log
// lines.
TEST(PanelControls, FollowTheWindowState) {
    // steps: input row, rules editor, remove, convert, job area, cancel, save
    // results: export buttons, log list, empty state
    const std::vector<StateRow> rows = {
        {"start", false, false, false, false, {true, true, false, false, false, false, false}, {false, false, true}},
        {"input or rules changed", false, true, false, false, {true, true, false, true, false, false, false},
         {false, false, true}},
        {"converting", true, true, false, false, {false, false, false, false, true, true, false},
         {false, false, true}},
        {"result, verified", false, true, true, true, {true, true, false, true, false, false, true},
         {true, true, false}},
        {"result, blocked", false, true, true, false, {true, true, false, true, false, false, false},
         {true, true, false}},
        {"saving", true, true, true, true, {false, false, false, false, true, false, false}, {false, true, false}},
        {"exporting a blocked result", true, true, true, false, {false, false, false, false, true, false, false},
         {false, true, false}},
        {"saved", false, true, true, true, {true, true, false, true, false, false, true}, {true, true, false}},
        {"failed conversion", false, true, false, false, {true, true, false, true, false, false, false},
         {false, false, true}},
    };
    // One scratch directory serves all rows, and the temporary files made for prepared rows live
    // in its tmp directory.
    const test::ScratchDir scratch;
    for (const StateRow& row : rows) {
        App app = app_in_state(row, scratch);
        const StepsControls s = steps_controls(app, row.busy);
        const ResultsControls r = results_controls(app, row.busy);
        SCOPED_TRACE(row.state);
        EXPECT_EQ(s.input_row, row.steps.input_row);
        EXPECT_EQ(s.rules_editor, row.steps.rules_editor);
        EXPECT_EQ(s.remove_source, row.steps.remove_source);
        EXPECT_EQ(s.convert, row.steps.convert);
        EXPECT_EQ(s.job_area, row.steps.job_area);
        EXPECT_EQ(s.cancel, row.steps.cancel);
        EXPECT_EQ(s.save, row.steps.save);
        EXPECT_EQ(r.export_buttons, row.results.export_buttons);
        EXPECT_EQ(r.log_list, row.results.log_list);
        EXPECT_EQ(r.empty_state, row.results.empty_state);
    }
}

// Remove is off with the default sources and on with two rows. It goes off again while busy, even
// with two rows.
TEST(PanelControls, RemoveNeedsASecondSourceRow) {
    App app;
    EXPECT_FALSE(steps_controls(app, false).remove_source);
    app.sources = {"a", "b"};
    EXPECT_TRUE(steps_controls(app, false).remove_source);
    EXPECT_FALSE(steps_controls(app, true).remove_source);
}

// visible_rows stays empty, as when a filter hides every line, yet the list is shown and the empty
// state is not. The list follows log_lines and not the report.
TEST(PanelControls, AFilterThatMatchesNothingStillShowsTheList) {
    App app;
    app.log_lines = {"one"};
    const ResultsControls r = results_controls(app, false);
    EXPECT_TRUE(r.log_list);
    EXPECT_FALSE(r.empty_state);
}

// With a total of 0 no bar is shown, whatever the done count. The fraction is done/total capped at
// 1, while the text keeps the raw counts, so 7 of 5 gives 1.0 and "7 / 5".
TEST(ProgressBar, ShownOnlyWithATotalAndCappedAtOne) {
    EXPECT_FALSE(progress_bar_view(0, 0));
    EXPECT_FALSE(progress_bar_view(3, 0));
    auto half = progress_bar_view(1, 2);
    ASSERT_TRUE(half);
    EXPECT_FLOAT_EQ(half->fraction, 0.5f);
    EXPECT_EQ(half->text, "1 / 2");
    auto over = progress_bar_view(7, 5);
    ASSERT_TRUE(over);
    EXPECT_FLOAT_EQ(over->fraction, 1.0f);
    EXPECT_EQ(over->text, "7 / 5");
}

// With no report, every card has the value 0 and the accent colour. With a report, the Issues card
// turns light red when there are issues (two here), while the first card stays in the accent
// colour.
TEST(SummaryCards, ShowTheCountsAndMarkIssuesRed) {
    for (const SummaryCard& card : summary_cards(std::nullopt)) {
        EXPECT_EQ(card.value, 0u) << card.caption;
        EXPECT_EQ(card.colour, theme::kAccent) << card.caption;
    }

    Report report;
    report.resource_count = 12;
    report.renamed_resources = 3;
    report.modified_payload_resources = 5;
    report.issues.resize(2);
    auto cards = summary_cards(report);
    const std::vector<std::pair<std::string_view, std::uint64_t>> expected = {
        {"Resources", 12}, {"Renamed", 3}, {"Payloads updated", 5}, {"Issues", 2}};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i].caption, expected[i].first);
        EXPECT_EQ(cards[i].value, expected[i].second);
    }
    EXPECT_EQ(cards[0].colour, theme::kAccent);
    EXPECT_EQ(cards[3].colour, theme::kLightRed);
}

// The notice sums the paths over all resources: 2 + 0 + 1 = 3. A report whose resources have no
// preserved paths gives no notice, the same as no report.
TEST(PreservedNotice, CountsThePathsOverAllResources) {
    EXPECT_FALSE(preserved_paths_notice(std::nullopt));
    Report report;
    report.resources.resize(3);
    EXPECT_FALSE(preserved_paths_notice(report));
    report.resources[0].preserved_external_paths.resize(2);
    report.resources[2].preserved_external_paths.resize(1);
    EXPECT_EQ(preserved_paths_notice(report), "3 external mipmap paths preserved. Details are in the log.");
}

// Card width is 200 at 918 and bottoms out at 70 by 398, staying there down to 0. The filter field
// is 600 at 725 and is held at 100 from 225 down to 50.
TEST(PanelWidths, NeverGoBelowTheirMinimum) {
    EXPECT_FLOAT_EQ(summary_card_width(918), 200);
    EXPECT_FLOAT_EQ(summary_card_width(398), 70);
    EXPECT_FLOAT_EQ(summary_card_width(300), 70);
    EXPECT_FLOAT_EQ(summary_card_width(0), 70);
    EXPECT_FLOAT_EQ(filter_field_width(725), 600);
    EXPECT_FLOAT_EQ(filter_field_width(225), 100);
    EXPECT_FLOAT_EQ(filter_field_width(50), 100);
}

// Only an exact, case-sensitive leading marker gives a colour. Summary lines, lower case, indented
// lines, lines shorter than the marker and the empty line all give none, so a short line must not
// match a marker it only partly contains.
TEST(LogRowColour, ComesFromTheLeadingBytes) {
    struct Case {
        std::string_view line;
        std::optional<std::uint32_t> colour;
    };
    const std::vector<Case> cases = {
        {"BLOCKED: hero | Identifier conflict", theme::kLightRed},
        {"RENAME [Mesh] hero -> villain", theme::kAccent},
        // The summary of a blocked conversion starts with its status, not the issue marker.
        {"Blocked | 3 resources | 2 issues", std::nullopt},
        {"blocked: lower case", std::nullopt},
        {"  detail under an issue", std::nullopt},
        {"RENAM", std::nullopt},
        {"BLOCK", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(log_row_colour(c.line), c.colour) << c.line;
}

}  // namespace
}  // namespace vantrell
