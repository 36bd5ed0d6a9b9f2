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

// Releases an App when the window closes: the logo texture first, then everything else.
void drop_app(std::unique_ptr<App> app);

// Opens the window (X11 class and instance `app_name`) and runs frames until it is closed.
// While idle it sleeps until an input event or a job's repaint request; while a job runs it
// wakes at least every 100 ms. On close it cancels a running conversion and waits for every
// job thread before releasing the App. A window system or OpenGL that cannot start gives an
// error with the toolkit's text.
[[nodiscard]] Status run_window_loop(std::string_view app_name, const WindowOptions& options, AppFactory factory);

}  // namespace vantrell
