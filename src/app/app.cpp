/*
 * Lower-cases text for a case-insensitive log filter and drives the converter window. ASCII is
 * lower-cased inline, other text goes through a per-thread ICU root case map, and invalid UTF-8 is
 * decoded lossily first. `App::logic` polls the worker channel each frame, folds its one reply
 * into status, report, prepared output and log lines, and takes a dropped file only when idle.
 * `App::ui` tiles the work area into a top bar, a fixed-width left panel and a central panel.
 */
#include "app/app.hpp"

#include <imgui.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include "app/results_panel.hpp"
#include "app/steps_panel.hpp"
#include "app/theme.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "branding/title_bar.hpp"
#include "engine/log.hpp"

namespace vantrell {

namespace {

constexpr float kLeftPanelPoints = 316.0f;
// While a job runs, `logic` asks for a repaint every 100 ms so progress keeps moving without user
// input.
constexpr int kBusyRepaintMilliseconds = 100;

// Merges several lambdas into one visitor, so `apply_message` handles each message kind with its
// own lambda.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The seconds with exactly one digit after the point, to the nearest tenth.
std::string one_decimal(double seconds) {
    char buffer[64];
    // Fixed notation with one decimal: 12.34 gives "12.3". A value too long for 64 characters,
    // such as 1e100, fails and shows "?".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// A prepared outcome reports time and workers, e.g. "Verified in 12.3s using 8 workers"; otherwise
// it reports the issue count.
std::string outcome_status(const ConversionOutcome& outcome) {
    if (outcome.prepared) {
        return format("Verified in {}s using {} workers. Save the converted ERP when ready.",
                      one_decimal(outcome.report.elapsed_seconds), outcome.report.workers);
    }
    return format("Conversion blocked: {} issue(s). Details are in the log; you can export them.",
                  outcome.report.issues.size());
}

bool is_ascii(std::string_view text) {
    // Empty text counts as ASCII, since `all_of` over no bytes is true.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's case mapping for the root locale, which applies the context rules (a capital sigma at
// the end of a word becomes the final sigma). One per thread: a case map is not shared.
class RootLowerCaser {
public:
    RootLowerCaser() {
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale name selects the root locale. On failure `map_` stays null and every
        // `lower` call returns false.
        map_ = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) map_ = nullptr;
    }
    ~RootLowerCaser() {
        if (map_) ucasemap_close(map_);
    }
    RootLowerCaser(const RootLowerCaser&) = delete;
    RootLowerCaser& operator=(const RootLowerCaser&) = delete;

    // The full lower-case mapping of valid UTF-8 into `out`; false when ICU refuses.
    bool lower(std::string_view text, std::string& out) const {
        // The cap keeps the text length and the 1.5× buffer within int32_t, which ICU takes for
        // sizes.
        if (!map_ || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return false;
        // Lower-casing may lengthen a text (İ becomes i and a combining dot): grow and retry once.
        out.resize(std::max<std::size_t>(text.size() + text.size() / 2, 16));
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()),
                                                        text.data(), static_cast<int32_t>(text.size()), &status);
            // On overflow ICU returns the length it needs, so the second attempt gets an exact
            // buffer. If that still fails, the loop ends and returns false.
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status)) return false;
            // Shrinks to the bytes actually written.
            out.resize(static_cast<std::size_t>(length));
            return true;
        }
        return false;
    }

private:
    UCaseMap* map_ = nullptr;
};

// Lower-cases `text` into `out`, reusing its storage: the filter runs this on every log line.
void lowercase_into(std::string_view text, std::string& out) {
    // Only A–Z change, so ASCII text skips ICU altogether.
    if (is_ascii(text)) {
        out.assign(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return;
    }
    // The case map is built on the first non-ASCII call in each thread and reused after that.
    thread_local const RootLowerCaser caser;
    if (validate_utf8(text)) {
        // If ICU refuses, the line is matched unchanged.
        if (!caser.lower(text, out)) out.assign(text);
        return;
    }
    // Lossy decoding gives ICU valid UTF-8. The decoded text is also the fallback when ICU
    // refuses.
    const std::string decoded = utf8_lossy(text);
    if (!caser.lower(decoded, out)) out = decoded;
}

// An undecorated, unmovable window that is one of the three tiles of the framebuffer.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

void begin_panel(const char* name, ImVec2 pos, ImVec2 padding, ImGuiWindowFlags extra) {
    ImGui::SetNextWindowPos(pos);
    // The style is pushed before `Begin` so this window takes it, and popped right after so later
    // windows keep the default. The caller still owes `End`.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(name, nullptr, kPanelFlags | extra);
    ImGui::PopStyleVar(3);
}

// A one-point line along a panel's edge, from `a` to `b` in screen coordinates.
void edge_line(ImVec2 a, ImVec2 b) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // A full-screen clip keeps the line from being cut by the window's own clip rectangle, since
    // it lies on the window's edge.
    draw->PushClipRectFullScreen();
    draw->AddLine(a, b, ImGui::GetColorU32(ImGuiCol_Separator), theme::pt(1.0f));
    draw->PopClipRect();
}

}  // namespace

std::string lowercase_for_filter(std::string_view text) {
    std::string out;
    lowercase_into(text, out);
    return out;
}

// An empty filter matches everything. `lowered_filter` must already come from
// `lowercase_for_filter`. The thread-local buffer reuses its storage, so repeated rows do not
// allocate again.
bool row_matches_filter(std::string_view lowered_filter, std::string_view line) {
    if (lowered_filter.empty()) return true;
    thread_local std::string lowered;
    lowercase_into(line, lowered);
    return lowered.find(lowered_filter) != std::string::npos;
}

std::vector<std::size_t> collect_matching_rows(const std::vector<std::string>& lines, std::string_view lowered_filter) {
    std::vector<std::size_t> rows;
    // With no filter every row matches, so the full size is reserved up front.
    if (lowered_filter.empty()) rows.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (row_matches_filter(lowered_filter, lines[i])) rows.push_back(i);
    }
    return rows;
}

std::optional<std::filesystem::path> find_dropped_path(const WindowContext& ctx) {
    for (const auto& dropped : ctx.dropped_files()) {
        // Only the first non-empty drop is taken; the others in the same frame are ignored.
        if (dropped) return *dropped;
    }
    return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

void App::discard_result() {
    // Clears every piece of result state so nothing from a former input or setting survives, and
    // says so in the status.
    prepared.reset();
    report.reset();
    log_lines.clear();
    visible_rows.clear();
    error.reset();
    status = std::string(kStatusSettingsChanged);
}

// `visible_rows` holds indices into `log_lines`, so it must be rebuilt whenever either those lines
// or the filter change.
void App::apply_filter() { visible_rows = collect_matching_rows(log_lines, lowercase_for_filter(filter)); }

void App::apply_message(WorkerMessage message) {
    std::visit(
        Overloaded{
            [this](WorkerMessage::Conversion& conversion) {
                // A failed conversion sets only `error`; the earlier report and output stay.
                if (auto* text = std::get_if<std::string>(&conversion.result)) {
                    error = std::move(*text);
                    return;
                }
                std::unique_ptr<ConversionOutcome> outcome =
                    std::move(std::get<std::unique_ptr<ConversionOutcome>>(conversion.result));
                // A null outcome changes nothing.
                if (!outcome) return;
                status = outcome_status(*outcome);
                report = std::move(outcome->report);
                prepared = std::move(outcome->prepared);
                log_lines = report_lines(*report);
                apply_filter();
            },
            [this](WorkerMessage::Save& save) {
                if (auto* text = std::get_if<std::string>(&save.result)) {
                    error = std::move(*text);
                    return;
                }
                std::filesystem::path& saved = std::get<std::filesystem::path>(save.result);
                status = "Saved: " + path_text(saved);
                // With a report, the save status and output path are stored in it and the log is
                // rebuilt; without one, the log is emptied.
                if (report) {
                    report->status = std::string(kStatusSaved);
                    report->output = std::move(saved);
                    log_lines = report_lines(*report);
                } else {
                    log_lines.clear();
                }
                apply_filter();
            },
            [this](WorkerMessage::LogExport& exported) {
                if (auto* text = std::get_if<std::string>(&exported.result)) {
                    error = std::move(*text);
                    return;
                }
                // An export changes only the status, not the log.
                status = "Log exported: " + path_text(std::get<std::filesystem::path>(exported.result));
            },
        },
        message.kind);
}

void App::logic(WindowContext& ctx) {
    if (worker_rx) {
        auto polled = worker_rx->try_receive();
        // A closed channel with no reply means the worker ended early: busy ends and an error is
        // shown.
        if (std::holds_alternative<ChannelClosed>(polled)) {
            worker_rx.reset();
            error = std::string(kWorkerStoppedUnexpectedly);
        } else if (auto* message = std::get_if<WorkerMessage>(&polled)) {
            worker_rx.reset();  // no longer busy, whatever the message says
            apply_message(std::move(*message));
        }
    }
    // Files dropped while a job runs are neither taken nor kept for later.
    if (!worker_rx) {
        // A new input replaces the old one and discards its result.
        if (auto dropped = find_dropped_path(ctx)) {
            discard_result();
            input_path = std::move(*dropped);
        }
    }
    // Progress must be drawn even when no input arrives.
    if (worker_rx) ctx.request_repaint_after(kBusyRepaintMilliseconds);
}

void App::ui(const std::shared_ptr<WindowContext>& ctx) {
    // Read once so every panel drawn in this frame sees the same busy state.
    const bool busy_now = busy();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 origin = viewport->WorkPos;
    const ImVec2 size = viewport->WorkSize;

    // Top panel: across the width, as tall as its contents.
    ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, theme::pt(20.0f)), ImVec2(size.x, FLT_MAX));
    // The width is pinned to the viewport; the height is at least 20 points and grows with the
    // contents.
    begin_panel("##top_panel", origin, ImVec2(theme::pt(8.0f), theme::pt(2.0f)), ImGuiWindowFlags_AlwaysAutoResize);
    show_top_bar(logo);
    // Clamped so the panels below never get a negative height.
    const float top_height = std::min(ImGui::GetWindowHeight(), size.y);
    edge_line(ImVec2(origin.x, origin.y + top_height - theme::pt(0.5f)),
              ImVec2(origin.x + size.x, origin.y + top_height - theme::pt(0.5f)));
    ImGui::End();

    // Left panel: exactly 316 points wide below the top panel.
    const float left_width = std::min(theme::pt(kLeftPanelPoints), size.x);
    const float below = std::max(size.y - top_height, 0.0f);
    ImGui::SetNextWindowSize(ImVec2(left_width, below));
    begin_panel("##left_panel", ImVec2(origin.x, origin.y + top_height), ImVec2(theme::pt(8.0f), theme::pt(2.0f)),
                ImGuiWindowFlags_NoResize);
    show_steps_scroll(busy_now, *this, ctx);
    edge_line(ImVec2(origin.x + left_width - theme::pt(0.5f), origin.y + top_height),
              ImVec2(origin.x + left_width - theme::pt(0.5f), origin.y + size.y));
    ImGui::End();

    // Central panel: the rest.
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x - left_width, 0.0f), below));
    begin_panel("##central_panel", ImVec2(origin.x + left_width, origin.y + top_height),
                ImVec2(theme::pt(8.0f), theme::pt(8.0f)), ImGuiWindowFlags_NoResize);
    show_results_panel(*this, busy_now, ctx);
    ImGui::End();
}

}  // namespace vantrell
