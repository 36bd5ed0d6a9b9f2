/*
 * Draws the central panel from top to bottom: four summary cards in one row, the error, status and
 * preserved-paths lines, the log header with its export buttons, the filter field, and then either
 * the filtered log list or an empty-state message. The panel rules decide which controls are
 * enabled or shown, what the cards hold, the widths and the row colours, and this file only lays
 * them out. The list reads app.visible_rows as indices into app.log_lines. Editing the filter
 * calls app.apply_filter to rebuild those indices.
 */
#include "app/results_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "app/panel_rules.hpp"
#include "app/theme.hpp"
#include "app/widgets.hpp"
#include "base/format.hpp"

namespace vantrell {

namespace {

using theme::TextStyle;
using theme::pt;
using widgets::label;

// Gap in points between a card's frame and its column on all four sides; pt converts it to pixels
// each time it is used.
constexpr float kCardMarginPoints = 10.0f;

// One card: a frame with the stroke and rounding of a non-interactive widget around a column
// exactly `width` wide holding the value and its caption.
void show_summary_card(float width, const SummaryCard& card) {
    const float margin = pt(kCardMarginPoints);
    const ImVec2 frame_min = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    // The inner column starts one margin in from the frame's top-left corner.
    ImGui::SetCursorScreenPos(ImVec2(frame_min.x + margin, frame_min.y + margin));
    ImGui::BeginGroup();
    {
        widgets::ScopedFont font(TextStyle::Size27);
        const std::string value = format("{}", card.value);
        ImGui::PushStyleColor(ImGuiCol_Text, theme::colour(card.colour));
        ImGui::TextUnformatted(value.c_str());
        ImGui::PopStyleColor();
    }
    // GetCursorPosX is window-local, so the caption wraps exactly `width` past the column's left
    // edge; the value above it is not wrapped.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(card.caption.data(), card.caption.data() + card.caption.size());
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // The bottom of the inner group, which is the bottom of the caption.
    const float column_bottom = ImGui::GetItemRectMax().y;
    const ImVec2 frame_max(frame_min.x + width + 2.0f * margin, column_bottom + margin);
    // Back to the frame's corner: a Dummy the size of the whole frame makes the outer group, and
    // so the next SameLine, cover the right and bottom margins that the inner group leaves out.
    // Example: width 100 with margin 10 gives a frame 120 wide.
    ImGui::SetCursorScreenPos(frame_min);
    ImGui::Dummy(ImVec2(frame_max.x - frame_min.x, frame_max.y - frame_min.y));
    ImGui::EndGroup();
    // The border is drawn after the layout because its bottom depends on how tall the wrapped
    // caption is; it is one point thick.
    ImGui::GetWindowDrawList()->AddRect(frame_min, frame_max, ImGui::GetColorU32(ImGuiCol_Border),
                                        ImGui::GetStyle().FrameRounding, 0, pt(1.0f));
}

void show_summary_cards(const std::optional<Report>& report) {
    // The rule works in points, so the available pixels are divided by the scale and the result is
    // multiplied back. At scale 2, 800 pixels go in as 400 points.
    const float width = pt(summary_card_width(ImGui::GetContentRegionAvail().x / pt(1.0f)));
    const std::array<SummaryCard, 4> cards = summary_cards(report);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // SameLine keeps all four cards on one row.
        if (i > 0) ImGui::SameLine();
        show_summary_card(width, cards[i]);
    }
}

// "Conversion log" with the two export buttons at the right end of the same row.
void show_log_header(bool enabled, App& app, const std::shared_ptr<WindowContext>& ctx) {
    const float row_top = ImGui::GetCursorPosY();
    const float heading_height = theme::font(TextStyle::Heading)->FontSize;
    const float button_height = ImGui::GetFrameHeight();
    // The heading and the buttons are each centred vertically in a row as tall as the taller of
    // the two.
    const float row_height = std::max(heading_height, button_height);

    ImGui::SetCursorPosY(row_top + (row_height - heading_height) * 0.5f);
    widgets::single_line_label("Conversion log", TextStyle::Heading);

    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float buttons = widgets::button_width("Export TXT") + spacing + widgets::button_width("Export JSON");
    const float right = ImGui::GetWindowContentRegionMax().x;
    // Right-aligns both buttons but never places them left of where the heading ended. With the
    // content edge at 600 and buttons 200 wide they start at 400, unless the heading reaches past
    // that point.
    ImGui::SameLine(std::max(right - buttons, ImGui::GetCursorPosX()));
    ImGui::SetCursorPosY(row_top + (row_height - button_height) * 0.5f);
    // The guard lasts to the end of the function, so it disables both buttons.
    widgets::ScopedDisabled disabled(!enabled);
    // The second argument selects JSON: false here, true for the next button.
    if (ImGui::Button("Export TXT")) app.start_log_export(ctx, false);
    ImGui::SameLine();
    if (ImGui::Button("Export JSON")) app.start_log_export(ctx, true);
}

void show_filter_row(App& app) {
    // Sized through points in the same way as the cards.
    ImGui::SetNextItemWidth(pt(filter_field_width(ImGui::GetContentRegionAvail().x / pt(1.0f))));
    // apply_filter runs only on frames where the text changed, and it rebuilds visible_rows; the
    // count beside the field is their number.
    if (ImGui::InputTextWithHint("##filter", "Filter by resource, old name, new name, or error\u2026", &app.filter)) {
        app.apply_filter();
    }
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const std::string count = format("{} lines", app.visible_rows.size());
    ImGui::PushStyleColor(ImGuiCol_Text, theme::weak_text());
    widgets::single_line_label(count, TextStyle::Small);
    ImGui::PopStyleColor();
}

void show_row_menu(const std::string& line) {
    // Opens on a right-click of the last item, which is the row's invisible button; the caller's
    // PushID keeps each row's popup separate.
    if (ImGui::BeginPopupContextItem("row_menu")) {
        if (ImGui::Button("Copy line")) {
            ImGui::SetClipboardText(line.c_str());
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// One row: the line in one colour, cut at the right edge with a marker, the whole line as a
// tooltip and a context menu that copies it.
void show_log_row(const std::string& line, float row_height) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // ImGui rejects an invisible button of zero size, so the width is kept at one pixel or more.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    // The invisible button takes up the row's space and gives it hover and context-menu handling;
    // the text is drawn over it by hand.
    ImGui::InvisibleButton("##row", ImVec2(width, row_height));
    const ImVec2 max(min.x + width, min.y + row_height);

    const std::optional<std::uint32_t> colour = log_row_colour(line);
    ImGui::PushStyleColor(ImGuiCol_Text, colour ? theme::colour(*colour) : ImGui::GetStyleColorVec4(ImGuiCol_Text));
    // Centres the text vertically in the row.
    const float text_top = min.y + (row_height - ImGui::GetFontSize()) * 0.5f;
    // Text that does not fit is cut at the row's right edge and ends with an ellipsis.
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(min.x, text_top), ImVec2(max.x, max.y), max.x,
                              max.x, line.data(), line.data() + line.size(), nullptr);
    ImGui::PopStyleColor();

    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        // The tooltip wraps at 80% of the display width, so a long line breaks instead of running
        // off the screen.
        ImGui::PushTextWrapPos(ImGui::GetIO().DisplaySize.x * 0.8f);
        ImGui::TextUnformatted(line.data(), line.data() + line.size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    show_row_menu(line);
}

void show_log_rows(const App& app) {
    widgets::ScopedFont mono(TextStyle::Body, true);
    // Five points of padding over the monospace font's size.
    const float row_height = ImGui::GetFontSize() + pt(5.0f);
    ImGuiListClipper clipper;
    // The clipper's step is one row plus the vertical item spacing after it, so only the rows in
    // view are submitted. With 1000 visible rows and 20 in view, about 20 are drawn.
    clipper.Begin(static_cast<int>(app.visible_rows.size()), row_height + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
        for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
            ImGui::PushID(r);
            // visible_rows holds indices into log_lines; PushID(r) gives each row its own ids for
            // its button and popup.
            show_log_row(app.log_lines[app.visible_rows[static_cast<std::size_t>(r)]], row_height);
            ImGui::PopID();
        }
    }
}

void centred_label(std::string_view text, TextStyle style) {
    widgets::ScopedFont font(style);
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    const float available = ImGui::GetContentRegionAvail().x;
    // The offset stops at zero, so text wider than the space starts at the left edge instead of
    // being pushed off it.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (available - width) * 0.5f));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void show_empty_state() {
    theme::space(70);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::strong_text());
    centred_label("Your changes, fully traceable.", TextStyle::Size22);
    ImGui::PopStyleColor();
    theme::space(10);
    centred_label("Choose an archive, enter source names and one target, then click Convert.", TextStyle::Body);
    centred_label("Identifier conflicts and unsupported content appear here before you save.", TextStyle::Body);
}

}  // namespace

void show_results_panel(App& app, bool busy, const std::shared_ptr<WindowContext>& ctx) {
    const ResultsControls controls = results_controls(app, busy);

    theme::space(14);
    show_summary_cards(app.report);
    theme::space(8);
    if (app.error) label(*app.error, TextStyle::Body, theme::colour(theme::kLightRed));
    label(app.status);
    if (std::optional<std::string> notice = preserved_paths_notice(app.report)) {
        label(*notice, TextStyle::Small, theme::colour(theme::kAccent));
    }
    theme::space(6);
    ImGui::Separator();

    show_log_header(controls.export_buttons, app, ctx);
    show_filter_row(app);

    // The filter row above stays in place even when the empty state replaces the list.
    if (controls.log_list) {
        // A zero size makes the child fill the rest of the panel, and the list scrolls inside it.
        ImGui::BeginChild("log_list", ImVec2(0.0f, 0.0f));
        show_log_rows(app);
        ImGui::EndChild();
    } else {
        show_empty_state();
    }
}

}  // namespace vantrell
