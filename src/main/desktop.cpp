#include "main/desktop.hpp"

#include "app/shell.hpp"
#include "branding/app_icon.hpp"
#include "platform/cleanup.hpp"

namespace vantrell {

namespace {

constexpr const char* kApplicationName = "Vantrell by Dravik";
constexpr const char* kWindowTitle = "Vantrell by Dravik (0.1.0)";

}  // namespace

Status run_desktop_app() {
    // An interrupt removes the temporary archive of a running conversion, as on the command line.
    VT_CHECK(install_interrupt_cleanup());
    WindowOptions options;
    options.icon = load_app_icon();
    options.title = kWindowTitle;
    options.width = 1240.0f;
    options.height = 840.0f;
    options.min_width = 920.0f;
    options.min_height = 600.0f;
    return run_window_loop(kApplicationName, options, create_app);
}

}  // namespace vantrell
