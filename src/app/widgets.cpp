/*
 * Draws the shared text and spinner pieces on top of ImGui. Each label pushes its font through a
 * ScopedFont that pops when the function returns. The coloured label wraps the plain one inside a
 * pushed text colour. The spinner reserves a square item first and then draws on the window's draw
 * list.
 */
#include "app/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantrell::widgets {

void label(std::string_view text, theme::TextStyle style) {
    ScopedFont font(style);
    // A wrap position of 0 makes ImGui wrap at the end of the window or column; the pop below must
    // match this push.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
}

void label(std::string_view text, theme::TextStyle style, const ImVec4& colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    label(text, style);
    ImGui::PopStyleColor();
}

void single_line_label(std::string_view text, theme::TextStyle style) {
    ScopedFont font(style);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

float button_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

void spinner() {
    const float size = ImGui::GetFrameHeight();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // The Dummy has already reserved the square, so layout is the same whether or not it is
    // clipped; only the drawing is skipped.
    if (!ImGui::IsItemVisible()) return;

    // For example, a frame height of 20 gives a thickness of 2.4 and a radius of 7.6, which keeps
    // the stroke inside the reserved square.
    const float thickness = std::max(2.0f, size * 0.12f);
    const float radius = size * 0.5f - thickness;
    const ImVec2 centre(origin.x + size * 0.5f, origin.y + size * 0.5f);
    const float time = static_cast<float>(ImGui::GetTime());
    // A three-quarter arc whose start turns once a second.
    const float start = std::fmod(time, 1.0f) * 2.0f * std::numbers::pi_v<float>;
    const float end = start + 1.5f * std::numbers::pi_v<float>;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, end, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
}

}  // namespace vantrell::widgets
