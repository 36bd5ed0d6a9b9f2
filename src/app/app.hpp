#pragma once

// The whole state of the desktop window and its per-frame driver. Panels read and change
// this record and nothing else; drawing code keeps no state between frames.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.hpp"
#include "app/window_context.hpp"
#include "app/worker_message.hpp"
#include "engine/progress.hpp"
#include "engine/report.hpp"

namespace vantrell {

inline constexpr std::string_view kStatusStart = "Choose an ERP file to get started.";
inline constexpr std::string_view kStatusSettingsChanged = "Settings changed. Click Convert to analyze the ERP.";
inline constexpr std::string_view kWorkerStoppedUnexpectedly = "The background worker stopped unexpectedly.";

// The toolkit's handle of a registered texture (an OpenGL texture name); 0 when none.
using TextureHandle = std::uintptr_t;

struct App {
    App() = default;  // the values after App::new; the logo is registered by create_app
    explicit App(TextureHandle logo_texture) : logo(logo_texture) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    App(App&&) = default;
    App& operator=(App&&) = default;

    TextureHandle logo = 0;
    std::optional<std::filesystem::path> input_path;
    std::vector<std::string> sources{std::string()};
    std::string target;
    bool ignore_case = false;
    std::shared_ptr<PreparedOutput> prepared;
    std::optional<Report> report;
    std::vector<std::string> log_lines;
    std::vector<std::size_t> visible_rows;
    std::string filter;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::optional<Receiver<WorkerMessage>> worker_rx;
    std::optional<std::string> error;
    std::string status{kStatusStart};

    [[nodiscard]] bool busy() const { return worker_rx.has_value(); }

    // Called once per frame before `ui`: takes a finished job's message, then a dropped file.
    void logic(WindowContext& ctx);
    // Called once per frame after `logic`: lays out the three panels (drawing code only).
    void ui(const std::shared_ptr<WindowContext>& ctx);

    // Throws away a result that no longer belongs to the input and rules on screen.
    void discard_result();
    // Recomputes `visible_rows` from `log_lines` and `filter`.
    void apply_filter();
    // Applies one received job message.
    void apply_message(WorkerMessage message);
    // The export action behind "Export JSON" / "Export TXT" (opens a dialog, then a job).
    void start_log_export(const std::shared_ptr<WindowContext>& ctx, bool json);
};

// Full Unicode lower-casing (root locale, final-sigma rule); invalid UTF-8 is decoded lossily.
[[nodiscard]] std::string lowercase_for_filter(std::string_view text);
[[nodiscard]] bool row_matches_filter(std::string_view lowered_filter, std::string_view line);
[[nodiscard]] std::vector<std::size_t> collect_matching_rows(const std::vector<std::string>& lines,
                                                             std::string_view lowered_filter);
[[nodiscard]] std::optional<std::filesystem::path> find_dropped_path(const WindowContext& ctx);

// A path as text: parts that are not valid Unicode become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace vantrell
