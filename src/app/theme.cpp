#include "app/theme.hpp"

#include <imgui.h>

#include <array>
#include <cstddef>
#include <map>

namespace vantrell::embedded {
extern const unsigned char font_sans[];
extern const std::size_t font_sans_size;
extern const unsigned char font_mono[];
extern const std::size_t font_mono_size;
}  // namespace vantrell::embedded

namespace vantrell::theme {

namespace {

constexpr std::size_t kStyleCount = 7;

// Point sizes by TextStyle, in declaration order.
constexpr std::array<float, kStyleCount> kPointSizes = {12.0f, 14.0f, 18.0f, 14.0f, 22.0f, 27.0f, 28.0f};

// Identifiers and log lines hold any text, so the atlas covers far more than ImGui's default
// Basic Latin and Latin-1: Latin Extended-A and -B, Greek, Cyrillic, General Punctuation (the
// ellipsis), the minus sign of the remove button, and the replacement character that stands in
// for undecodable bytes.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1 Supplement
    0x0100, 0x024F,  // Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and Cyrillic Supplement
    0x2000, 0x206F,  // General Punctuation
    0x2212, 0x2212,  // minus sign
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

float g_scale = 1.0f;
std::array<ImFont*, kStyleCount> g_sans{};
std::array<ImFont*, kStyleCount> g_mono{};

// Styles of the same size share one atlas font.
void add_family(const unsigned char* data, std::size_t size, std::array<ImFont*, kStyleCount>& fonts) {
    std::map<float, ImFont*> by_size;
    for (std::size_t i = 0; i < kStyleCount; ++i) {
        const float pixels = kPointSizes[i] * g_scale;
        if (auto found = by_size.find(pixels); found != by_size.end()) {
            fonts[i] = found->second;
            continue;
        }
        ImFontConfig config;
        // The bytes are the program's own constant data: the atlas must not free them.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 2;
        config.OversampleV = 1;
        ImFont* font = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data),
                                                                   static_cast<int>(size), pixels, &config,
                                                                   kGlyphRanges);
        fonts[i] = font;
        by_size.emplace(pixels, font);
    }
}

}  // namespace

ImVec4 colour(std::uint32_t rgb) {
    return ImVec4(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                  static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f);
}

// ImGui draws all text in one colour; the emphasised and dimmed variants are ours.
ImVec4 strong_text() { return ImVec4(1.0f, 1.0f, 1.0f, 1.0f); }
ImVec4 weak_text() { return ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]; }
ImVec4 default_text() { return ImGui::GetStyle().Colors[ImGuiCol_Text]; }

ImFont* font(TextStyle style, bool monospace) {
    const auto index = static_cast<std::size_t>(style);
    ImFont* chosen = (monospace ? g_mono : g_sans)[index];
    return chosen ? chosen : ImGui::GetFont();
}

float pt(float points) { return points * g_scale; }

void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pt(points)); }

void install(float content_scale) {
    g_scale = content_scale > 0.0f ? content_scale : 1.0f;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the program persists nothing between runs
    io.Fonts->Clear();
    add_family(embedded::font_sans, embedded::font_sans_size, g_sans);
    add_family(embedded::font_mono, embedded::font_mono_size, g_mono);
    io.FontDefault = g_sans[static_cast<std::size_t>(TextStyle::Body)];

    // The style of the theme in effect, with five values replaced.
    ImGuiStyle& style = ImGui::GetStyle();
    style.ItemSpacing = ImVec2(10.0f, 10.0f);
    style.FramePadding = ImVec2(14.0f, 8.0f);
    style.Colors[ImGuiCol_TextSelectedBg] = colour(kSelection);
    style.Colors[ImGuiCol_PopupBg] = colour(kWindowFill);
    // The three panels are ImGui windows, so their fill is the window background.
    style.Colors[ImGuiCol_WindowBg] = colour(kPanelFill);
    style.ScaleAllSizes(g_scale);
}

}  // namespace vantrell::theme
