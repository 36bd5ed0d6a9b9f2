#pragma once

// Small drawing pieces both panels use, on top of ImGui (UI thread only).

#include <cstdint>
#include <string_view>

#include <imgui.h>

#include "app/theme.hpp"

namespace vantrell::widgets {

// A label that wraps at the right edge of the area, in a style and an optional colour.
void label(std::string_view text, theme::TextStyle style = theme::TextStyle::Body);
void label(std::string_view text, theme::TextStyle style, const ImVec4& colour);
// A label that never wraps.
void single_line_label(std::string_view text, theme::TextStyle style = theme::TextStyle::Body);

// The width a button with this text takes.
[[nodiscard]] float button_width(std::string_view text);

// An animated ring the height of a frame, turning with the time.
void spinner();

// Text style for everything between construction and destruction.
class ScopedFont {
public:
    explicit ScopedFont(theme::TextStyle style, bool monospace = false) { ImGui::PushFont(theme::font(style, monospace)); }
    ~ScopedFont() { ImGui::PopFont(); }
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;
};

// A disabled section: its widgets are drawn faded and do not react.
class ScopedDisabled {
public:
    explicit ScopedDisabled(bool disabled) { ImGui::BeginDisabled(disabled); }
    ~ScopedDisabled() { ImGui::EndDisabled(); }
    ScopedDisabled(const ScopedDisabled&) = delete;
    ScopedDisabled& operator=(const ScopedDisabled&) = delete;
};

}  // namespace vantrell::widgets
