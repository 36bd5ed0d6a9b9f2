/*
 * Draws the window's header with Dear ImGui: a spacer, the title row, the tagline and another
 * spacer. The title row puts logo, two-coloured name, byline and caption side by side with
 * SameLine, sets each item's Y so it is centred in a row as tall as its tallest item, then moves
 * the cursor below the row. Fonts and colours come from the theme, and each push is popped within
 * the same function.
 */
#include "branding/title_bar.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/theme.hpp"

namespace vantrell {

namespace {

constexpr const char* kNameFirstRun = "Van";
constexpr const char* kNameSecondRun = "trell";
constexpr const char* kByline = "by Dravik";
constexpr const char* kCaption = "RESOURCE IDENTIFIERS + REFERENCES";
constexpr const char* kTagline = "Rename once. Keep every connection.";
constexpr float kLogoPoints = 42.0f;

// The items of the title row are centred on the row's height.
void place_in_row(float row_top, float row_height, float item_height) {
    // With a 42-point row and a 14-point item, the item's top lands 14 points below the row's top.
    ImGui::SetCursorPosY(row_top + (row_height - item_height) * 0.5f);
}

}  // namespace

void show_header_caption() {
    ImGui::PushFont(theme::font(theme::TextStyle::Small));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::weak_text());
    ImGui::TextUnformatted(kCaption);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void show_title_row(std::uintptr_t logo) {
    using theme::TextStyle;
    ImFont* name_font = theme::font(TextStyle::Size28);
    ImFont* byline_font = theme::font(TextStyle::Size14);
    ImFont* caption_font = theme::font(TextStyle::Small);
    const float logo_size = theme::pt(kLogoPoints);
    // The row is as tall as the largest of the logo and the three font sizes, so no item sticks
    // out of it.
    const float row_height = std::max({logo_size, name_font->FontSize, byline_font->FontSize, caption_font->FontSize});
    // Taken before anything is drawn, so every item after a SameLine can be placed against the
    // same top.
    const float row_top = ImGui::GetCursorPosY();

    place_in_row(row_top, row_height, logo_size);
    ImGui::Image(reinterpret_cast<ImTextureID>(logo), ImVec2(logo_size, logo_size));

    ImGui::PushFont(name_font);
    ImGui::SameLine();
    place_in_row(row_top, row_height, name_font->FontSize);
    // The name is drawn as two runs so the first takes the accent colour and the second the strong
    // text colour.
    ImGui::TextColored(theme::colour(theme::kAccent), "%s", kNameFirstRun);
    ImGui::SameLine();
    place_in_row(row_top, row_height, name_font->FontSize);
    ImGui::TextColored(theme::strong_text(), "%s", kNameSecondRun);
    ImGui::PopFont();

    ImGui::PushFont(byline_font);
    ImGui::SameLine();
    place_in_row(row_top, row_height, byline_font->FontSize);
    ImGui::TextUnformatted(kByline);
    ImGui::PopFont();

    // The caption sits at the right end of the row however wide the window is, but never over
    // the byline.
    ImGui::SameLine();
    // Measured with the caption font directly, because that font is only pushed inside
    // show_header_caption.
    const float caption_width = caption_font->CalcTextSizeA(caption_font->FontSize, FLT_MAX, 0.0f, kCaption).x;
    const float right = ImGui::GetWindowContentRegionMax().x;
    // With the content edge at 800 and a 200-wide caption, the caption starts at 600, unless the
    // byline already ends past 600; then it follows the byline.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - caption_width));
    place_in_row(row_top, row_height, caption_font->FontSize);
    show_header_caption();

    // Items were placed with SetCursorPosY, so the cursor is set explicitly below the full row
    // height plus the usual spacing.
    ImGui::SetCursorPosY(row_top + row_height + ImGui::GetStyle().ItemSpacing.y);
}

void show_top_bar(std::uintptr_t logo) {
    theme::space(10.0f);
    show_title_row(logo);
    ImGui::TextUnformatted(kTagline);
    theme::space(10.0f);
}

}  // namespace vantrell
