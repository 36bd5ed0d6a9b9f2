#pragma once

// The native window loop: a GLFW window with an OpenGL 3 context, Dear ImGui on top, and the
// App driven once per frame.

#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/error.hpp"
#include "branding/app_icon.hpp"

namespace vantrell {

struct WindowOptions {
    std::string title;
    float width = 0;  // inner size in logical points
    float height = 0;
    float min_width = 0;
    float min_height = 0;
    std::shared_ptr<const AppIcon> icon;
};

// What the application factory gets: the window's context and its content scale (pixels per
// logical point). The window's OpenGL context is current.
struct CreationContext {
    WindowContext& window;
    float content_scale = 1.0f;
};

using AppFactory = std::unique_ptr<App> (*)(const CreationContext&);

// Installs the window style and fonts, registers the logo texture and returns a new App.
[[nodiscard]] std::unique_ptr<App> create_app(const CreationContext& creation);

// What closing the window does about background jobs: a running conversion is told to stop,
// and every job thread is waited for, so no temporary archive stays behind and no save is cut
// off half-way when the process ends.
void stop_jobs_for_close(App& app);

// Releases an App when the window closes: the logo texture first, then everything else.
void drop_app(std::unique_ptr<App> app);

// One open window with its OpenGL context and ImGui on top. The window loop drives it; a
// frame-time benchmark drives it directly.
class DesktopWindow {
public:
    // Starts the window system and opens the window (X11 class and instance `app_name`); the
    // error carries the toolkit's text.
    [[nodiscard]] static Result<std::unique_ptr<DesktopWindow>> open(std::string_view app_name,
                                                                     const WindowOptions& options);
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    [[nodiscard]] CreationContext creation_context();
    // One whole frame: App::logic, App::ui, drawing and the buffer swap.
    void draw_frame(App& app);
    // Frames until the window is closed, sleeping while nothing happens.
    void run(App& app);

    struct Parts;

private:
    explicit DesktopWindow(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// Opens the window (X11 class and instance `app_name`) and runs frames until it is closed.
// While idle it sleeps until an input event or a job's repaint request; while a job runs it
// wakes at least every 100 ms. On close it cancels a running conversion and waits for every
// job thread before releasing the App. A window system or OpenGL that cannot start gives an
// error with the toolkit's text.
[[nodiscard]] Status run_window_loop(std::string_view app_name, const WindowOptions& options, AppFactory factory);

}  // namespace vantrell
