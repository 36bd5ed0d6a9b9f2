/*
 * Draws the left panel's three steps (choosing the input archive, editing the rename rules and
 * saving the result) and starts the background jobs they lead to. The panel rules decide which
 * controls are enabled, and this file reads and writes App directly. A change of input or rules
 * calls app.discard_result. Converting and saving each make a fresh channel, keep its receiver in
 * app.worker_rx and hand the sender and the window context to a job; saving reuses the
 * conversion's Progress.
 */
#include "app/steps_panel.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <optional>
#include <string>
#include <utility>

#include "app/dialogs.hpp"
#include "app/jobs.hpp"
#include "app/panel_rules.hpp"
#include "app/theme.hpp"
#include "app/widgets.hpp"

namespace vantrell {

namespace {

using theme::TextStyle;
using theme::pt;
using widgets::label;

// Status line set when a conversion starts.
constexpr std::string_view kStatusConverting = "Checking conflicts and resource contents\u2026";
// Stage shown in the job area while saving.
constexpr std::string_view kStageSaving = "Saving and verifying new ERP file";

void heading(std::string_view text) { widgets::single_line_label(text, TextStyle::Heading); }

// Step 1. Returns the path picked in this frame. A dialog that cannot open says so on the
// error line rather than doing nothing.
std::optional<std::filesystem::path> show_input_row(bool enabled, App& app) {
    // Stays empty unless a path was chosen in this frame.
    std::optional<std::filesystem::path> picked;
    {
        // One guard disables both the button and the path labels.
        widgets::ScopedDisabled disabled(!enabled);
        if (ImGui::Button("Choose ERP file\u2026")) {
            DialogChoice choice = choose_file_to_open(kArchiveFilter);
            // A dialog that fails puts its text on the error line; a choice that holds no path
            // leaves `picked` empty.
            if (!choice) {
                app.error = choice.error().text();
            } else {
                picked = std::move(*choice);
            }
        }
        if (!app.input_path) {
            label("Or drag an .erp file into this window.", TextStyle::Body, theme::weak_text());
        } else {
            // A path without a file name shows an empty name, with the full path below it.
            const std::string name = app.input_path->has_filename() ? path_text(app.input_path->filename()) : "";
            label(name, TextStyle::Body, theme::strong_text());
            label(path_text(*app.input_path), TextStyle::Small, theme::weak_text());
        }
    }
    return picked;
}

// One source row: its field and its remove button. Returns whether the text was edited.
bool show_source_row(std::string& text, bool can_remove, std::size_t index,
                     std::optional<std::size_t>& pending_removal) {
    // Every row's field and button use the same labels, so the index keeps their ids apart.
    ImGui::PushID(static_cast<int>(index));
    ImGui::SetNextItemWidth(pt(220.0f));
    const bool edited = ImGui::InputTextWithHint("##source", "e.g. harbor24", &text);
    ImGui::SameLine();
    {
        widgets::ScopedDisabled disabled(!can_remove);
        // The removal is only recorded here, and the caller erases it after its loop, so the
        // vector does not change while its rows are drawn.
        if (ImGui::Button("\u2212")) pending_removal = index;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Remove source");
    }
    ImGui::PopID();
    return edited;
}

// Step 2's editor. Returns whether any rule changed in this frame.
bool show_rules_editor(bool enabled, bool can_remove, App& app) {
    widgets::ScopedDisabled disabled(!enabled);
    bool changed = false;
    std::optional<std::size_t> pending_removal;
    // The count is taken before the loop; rows are removed or added only after it.
    const std::size_t rows = app.sources.size();
    for (std::size_t i = 0; i < rows; ++i) {
        changed |= show_source_row(app.sources[i], can_remove, i, pending_removal);
    }
    // Erased once every row is drawn. Removing row 1 of three puts the former row 2 at index 1
    // from the next frame on.
    if (pending_removal) {
        app.sources.erase(app.sources.begin() + static_cast<std::ptrdiff_t>(*pending_removal));
        changed = true;
    }
    if (ImGui::Button("+ Add source")) {
        // A new source starts as an empty string.
        app.sources.emplace_back();
        changed = true;
    }
    theme::space(10);
    label("Target name");
    // -FLT_MIN stretches the field to the right edge.
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |= ImGui::InputTextWithHint("##target", "e.g. canyon", &app.target);
    changed |= ImGui::Checkbox("Ignore ASCII letter case", &app.ignore_case);
    label("Literal substring replacement, applied simultaneously. Longer sources take priority.", TextStyle::Small,
          theme::weak_text());
    return changed;
}

void start_conversion(App& app, const std::shared_ptr<WindowContext>& ctx) {
    Rules rules{app.sources, app.target, app.ignore_case};
    // Invalid rules stop here: only the first message of the error's chain is shown, and the
    // previous result is not discarded.
    if (Status valid = rules.validate(); !valid) {
        app.error = valid.error().chain().front();
        return;
    }
    // Each run gets a new Progress and a new channel; replacing worker_rx means only this job's
    // messages are read from now on.
    app.discard_result();
    app.progress = std::make_shared<Progress>();
    auto [sender, receiver] = make_channel<WorkerMessage>();
    app.worker_rx = std::move(receiver);
    app.status = std::string(kStatusConverting);
    // input_path is dereferenced here; the Convert button calls this only when a path is set.
    start_conversion_job(ConversionJob{*app.input_path, std::move(rules), app.progress, std::move(sender), ctx, {}});
}

void show_convert_button(bool enabled, App& app, const std::shared_ptr<WindowContext>& ctx) {
    widgets::ScopedDisabled disabled(!enabled);
    const ImVec4 fill = theme::colour(theme::kAccent);
    // The same fill for the normal, hovered and pressed states keeps the button one colour; the
    // four pushes are undone together below.
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::colour(theme::kConvertText));
    const bool clicked = ImGui::Button("Convert", ImVec2(ImGui::GetContentRegionAvail().x, pt(40.0f)));
    ImGui::PopStyleColor(4);
    // Even an enabled button starts nothing when there is no input path.
    if (clicked && app.input_path) start_conversion(app, ctx);
}

void show_job_area(bool show_cancel, Progress& progress) {
    theme::space(8);
    widgets::spinner();
    label(progress.stage());
    // The bar appears only when the rule returns a view, which is while the stage has a total.
    if (auto bar = progress_bar_view(progress.done_count(), progress.total_count())) {
        ImGui::ProgressBar(bar->fraction, ImVec2(-FLT_MIN, 0.0f), bar->text.c_str());
    }
    if (show_cancel && ImGui::Button("Cancel")) progress.request_cancel();
}

void start_save(App& app, const std::shared_ptr<WindowContext>& ctx) {
    // The prepared output is taken before the modal dialog opens and is then moved into the job.
    std::shared_ptr<PreparedOutput> prepared = app.prepared;
    DialogChoice choice =
        choose_file_to_save("Save converted ERP as a new file", kArchiveFilter, suggested_save_name(app.input_path));
    // A dialog that fails shows its error and starts nothing.
    if (!choice) {
        app.error = choice.error().text();
        return;
    }
    // A choice that holds no path leaves everything as it was.
    if (!*choice) return;
    auto [sender, receiver] = make_channel<WorkerMessage>();
    app.worker_rx = std::move(receiver);
    // Reuses the conversion's Progress object instead of making a new one, and clears any earlier
    // error before the job starts.
    app.progress->set_stage(kStageSaving, 0);
    app.error.reset();
    start_save_job(SaveJob{std::move(prepared), std::move(**choice), std::move(sender), ctx});
}

void show_steps_panel(bool busy, App& app, const std::shared_ptr<WindowContext>& ctx) {
    const StepsControls controls = steps_controls(app, busy);

    theme::space(16);
    heading("1  Input archive");
    // A new input discards the previous result before it replaces the path.
    if (std::optional<std::filesystem::path> picked = show_input_row(controls.input_row, app)) {
        app.discard_result();
        app.input_path = std::move(picked);
    }

    theme::space(18);
    ImGui::Separator();
    theme::space(10);
    heading("2  Rename rules");
    label("Source names");
    label("Every source maps to the same target.", TextStyle::Small, theme::weak_text());
    // Any edit, removal, addition or change of the case option discards the previous result.
    if (show_rules_editor(controls.rules_editor, controls.remove_source, app)) app.discard_result();

    theme::space(16);
    show_convert_button(controls.convert, app, ctx);
    if (controls.job_area) show_job_area(controls.cancel, *app.progress);

    theme::space(18);
    ImGui::Separator();
    theme::space(10);
    heading("3  Save result");
    {
        widgets::ScopedDisabled disabled(!controls.save);
        // The save dialog opens only if the rule enables the button and app.prepared is non-null.
        if (ImGui::Button("Save converted ERP as\u2026", ImVec2(ImGui::GetContentRegionAvail().x, pt(36.0f))) &&
            app.prepared) {
            start_save(app, ctx);
        }
    }
    label("Choose a new filename. Existing files are never overwritten.", TextStyle::Small, theme::weak_text());
    theme::space(20);
}

}  // namespace

void show_steps_scroll(bool busy, App& app, const std::shared_ptr<WindowContext>& ctx) {
    // A zero size fills the remaining space, and the child scrolls when the steps are taller than
    // the panel.
    ImGui::BeginChild("steps_scroll", ImVec2(0.0f, 0.0f));
    show_steps_panel(busy, app, ctx);
    ImGui::EndChild();
}

}  // namespace vantrell
