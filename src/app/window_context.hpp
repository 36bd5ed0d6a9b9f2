#pragma once

// What a job thread and the frame logic need of the window, without the window itself:
// a repaint request that any thread may make, and the files dropped on the window in the
// current frame. Tests use their own implementation.

#include <filesystem>
#include <optional>
#include <vector>

namespace vantrell {

class WindowContext {
public:
    virtual ~WindowContext() = default;

    // Asks the window to draw a frame soon. Safe from any thread.
    virtual void request_repaint() = 0;

    // Asks for a repaint after `milliseconds` at the latest (UI thread only).
    virtual void request_repaint_after(int milliseconds) = 0;

    // This frame's dropped files, in drop order; an entry without a path is absent.
    // UI thread only.
    [[nodiscard]] virtual std::vector<std::optional<std::filesystem::path>> dropped_files() const = 0;
};

}  // namespace vantrell
