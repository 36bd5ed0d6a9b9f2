#pragma once

// What the steps and results panels decide, apart from drawing them: which controls are
// enabled or shown, the suggested save name, the summary cards, the sizes that depend on the
// available width and the colour of each log row. The panels only lay these out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "engine/report.hpp"

namespace vantrell {

inline constexpr std::string_view kDefaultSaveName = "renamed.erp";
inline constexpr std::string_view kSaveNameTemplate = "{}_renamed.erp";

// The file name the save dialog suggests for an input: the input's stem followed by
// "_renamed.erp", or "renamed.erp" without an input file name.
[[nodiscard]] std::string suggested_save_name(const std::optional<std::filesystem::path>& input_path);

// A file name without its last extension; a name with no "." or whose only "." comes first is
// its own stem.
[[nodiscard]] std::string_view file_stem(std::string_view file_name);

// The steps panel's controls for one frame.
struct StepsControls {
    bool input_row = false;      // "Choose ERP file…" and the input row
    bool rules_editor = false;   // fields, "+ Add source", check box
    bool remove_source = false;  // every "−" button
    bool convert = false;
    bool job_area = false;       // shown, not enabled: the spinner, stage and bar
    bool cancel = false;         // shown inside the job area
    bool save = false;
};
[[nodiscard]] StepsControls steps_controls(const App& app, bool busy);

// The results panel's controls and areas for one frame.
struct ResultsControls {
    bool export_buttons = false;
    bool log_list = false;     // the list, possibly with no visible rows
    bool empty_state = false;  // shown while there is no log at all
};
[[nodiscard]] ResultsControls results_controls(const App& app, bool busy);

// The progress bar of the job area: shown only while the stage has a total.
struct ProgressBarView {
    float fraction = 0;  // done / total, at most 1
    std::string text;    // "{} / {}"
};
[[nodiscard]] std::optional<ProgressBarView> progress_bar_view(std::uint64_t done, std::uint64_t total);

struct SummaryCard {
    std::string_view caption;
    std::uint64_t value = 0;
    std::uint32_t colour = 0;  // 0xRRGGBB
};
// The four cards, left to right; every value 0 without a report.
[[nodiscard]] std::array<SummaryCard, 4> summary_cards(const std::optional<Report>& report);

// The notice about external mipmap names left as stored, when there are any.
[[nodiscard]] std::optional<std::string> preserved_paths_notice(const std::optional<Report>& report);

// Widths in points from the width available before the item.
[[nodiscard]] float summary_card_width(float available);
[[nodiscard]] float filter_field_width(float available);

// The colour of a log row, from its leading bytes (case-sensitive); nothing for the default.
[[nodiscard]] std::optional<std::uint32_t> log_row_colour(std::string_view line);

}  // namespace vantrell
