#pragma once

// The window's look in one place: its colours and its text styles. Every panel takes its
// colours and fonts from here.

#include <cstdint>

struct ImFont;
struct ImVec4;

namespace vantrell::theme {

// Opaque colours as 0xRRGGBB.
inline constexpr std::uint32_t kAccent = 0x4ADBBA;
inline constexpr std::uint32_t kLightRed = 0xFF8080;
inline constexpr std::uint32_t kConvertText = 0x0A1E1B;
inline constexpr std::uint32_t kPanelFill = 0x111720;
inline constexpr std::uint32_t kWindowFill = 0x171F2A;
inline constexpr std::uint32_t kSelection = 0x18685E;

// 0xRRGGBB as an opaque ImGui colour.
[[nodiscard]] ImVec4 colour(std::uint32_t rgb);
[[nodiscard]] ImVec4 strong_text();
[[nodiscard]] ImVec4 weak_text();
[[nodiscard]] ImVec4 default_text();

enum class TextStyle { Small, Body, Heading, Size14, Size22, Size27, Size28 };

// The proportional (DejaVu Sans) or monospace (DejaVu Sans Mono) font of a style.
[[nodiscard]] ImFont* font(TextStyle style, bool monospace = false);

// Logical points to framebuffer pixels at the content scale that `install` was given.
[[nodiscard]] float pt(float points);

// Vertical space of `points` below the previous item, on top of the usual item spacing.
void space(float points);

// Builds the font atlas (UI thread, after the ImGui context exists, before the first frame)
// at the monitor's content scale, and installs the window style.
void install(float content_scale);

}  // namespace vantrell::theme
