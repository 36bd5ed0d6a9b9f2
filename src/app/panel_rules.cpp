/*
 * Derives what the steps and results panels show and enable from the App record and the report:
 * control states, progress bar text, summary cards, the preserved-paths notice, field widths, log
 * row colours and the suggested save name. Each function reads only its arguments and returns a
 * fresh value.
 */
#include "app/panel_rules.hpp"

#include <algorithm>

#include "app/theme.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

// A leading dot counts as part of the name, so ".erp" stays whole, while "a.b.erp" becomes "a.b".
std::string_view file_stem(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

std::string suggested_save_name(const std::optional<std::filesystem::path>& input_path) {
    if (!input_path || !input_path->has_filename()) return std::string(kDefaultSaveName);
    // The stem is cut on the raw bytes, so an invalid sequence never hides a dot.
    const std::string name = input_path->filename().string();
    return format(kSaveNameTemplate, utf8_lossy(file_stem(name)));
}

StepsControls steps_controls(const App& app, bool busy) {
    StepsControls c;
    c.input_row = !busy;
    c.rules_editor = !busy;
    // The remove button is offered only while more than one source row exists.
    c.remove_source = !busy && app.sources.size() > 1;
    c.convert = !busy && app.input_path.has_value();
    c.job_area = busy;
    // A save needs a prepared result and an export a report; only a conversion has neither.
    c.cancel = busy && !app.prepared && !app.report;
    c.save = !busy && app.prepared != nullptr;
    return c;
}

ResultsControls results_controls(const App& app, bool busy) {
    ResultsControls c;
    c.export_buttons = !busy && app.report.has_value();
    // These two are exclusive and ignore busy, so the log stays on screen while a job runs.
    c.log_list = !app.log_lines.empty();
    c.empty_state = app.log_lines.empty();
    return c;
}

// A total of 0 gives no bar. The fraction is capped at 1, so 5 done of 4 shows a full bar with the
// text "5 / 4".
std::optional<ProgressBarView> progress_bar_view(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return std::nullopt;
    ProgressBarView view;
    view.fraction = std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
    view.text = format("{} / {}", done, total);
    return view;
}

std::array<SummaryCard, 4> summary_cards(const std::optional<Report>& report) {
    std::array<SummaryCard, 4> cards{{
        {"Resources", report ? report->resource_count : 0, theme::kAccent},
        {"Renamed", report ? report->renamed_resources : 0, theme::kAccent},
        {"Payloads updated", report ? report->modified_payload_resources : 0, theme::kAccent},
        {"Issues", report ? report->issues.size() : 0, theme::kAccent},
    }};
    // Only the Issues card changes colour, and only when at least one issue was recorded.
    if (cards[3].value != 0) cards[3].colour = theme::kLightRed;
    return cards;
}

std::optional<std::string> preserved_paths_notice(const std::optional<Report>& report) {
    if (!report) return std::nullopt;
    std::uint64_t total = 0;
    for (const ResourceReport& resource : report->resources) total += resource.preserved_external_paths.size();
    if (total == 0) return std::nullopt;
    return format("{} external mipmap paths preserved. Details are in the log.", total);
}

// Each card gets a quarter of the width left after 118 px, never under 70. For example, 518 gives
// 100.
float summary_card_width(float available) { return std::max((available - 118.0f) * 0.25f, 70.0f); }

// For example, 300 gives 175. Anything below 225 stays at 100.
float filter_field_width(float available) { return std::max(available - 125.0f, 100.0f); }

std::optional<std::uint32_t> log_row_colour(std::string_view line) {
    if (line.starts_with("BLOCKED")) return theme::kLightRed;
    if (line.starts_with("RENAME")) return theme::kAccent;
    return std::nullopt;
}

}  // namespace vantrell
