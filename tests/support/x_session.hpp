#pragma once

// Window tests on a private X server. An XSession starts Xvfb on a display number the server
// picks itself (so tests may run in parallel), and stops it when it goes away. A WindowProcess
// runs a program against that display with its output captured. The free functions drive and
// inspect windows the way a person would, through xdotool, xprop and ImageMagick:
//
//     XSession x;                                   // Xvfb :N, 1600 x 1000 x 24
//     WindowProcess app(x, VANTRELL_BINARY, {}, scratch.tmp(), scratch.work());
//     auto window = x.wait_for_window("Vantrell by Dravik (0.1.0)");
//     Screenshot shot = x.screenshot();             // the whole screen, 8-bit RGB
//     x.click(200, 300);                            // press held ~80 ms, as ImGui reads it per frame
//     x.close_window(*window);                      // WM_DELETE_WINDOW, as a window manager sends
//     int code = app.wait_for_exit();
//
// A tool that fails is reported as a test failure (ADD_FAILURE); every wait has a timeout. The window under test is the only client, so it sits at (0, 0) unless a window
// manager is asked for.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace vantrell::test {

using WindowId = unsigned long;

// One screen capture: 8-bit RGB rows, top row first.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    [[nodiscard]] bool empty() const { return rgb.empty(); }
    // The colour at (x, y) as 0xRRGGBB; 0 outside the picture.
    [[nodiscard]] std::uint32_t pixel(int x, int y) const;
    // How many pixels of the rectangle [x, x + w) x [y, y + h) have exactly this colour.
    [[nodiscard]] std::size_t count(std::uint32_t rgb, int x, int y, int w, int h) const;
    // The same as a share of the rectangle's pixels (0 to 1).
    [[nodiscard]] double share(std::uint32_t rgb, int x, int y, int w, int h) const;
    // Whether the rectangle [x, x + w) x [y, y + h) holds the same pixels in both pictures.
    [[nodiscard]] bool same_area(const Screenshot& other, int x, int y, int w, int h) const;
    // Writes the picture as a PNG for a person to look at; false when ImageMagick fails.
    bool save_png(const std::filesystem::path& path) const;
};

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class XSession {
public:
    // Starts Xvfb with one screen of this size (24-bit colour); with `window_manager`, also evilwm.
    explicit XSession(int width = 1600, int height = 1000, bool window_manager = false);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    [[nodiscard]] bool ok() const { return !display_.empty(); }
    // ":N"; empty when the server did not start.
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }

    // Runs a tool (xdotool, xprop, import, ...) against this display and waits for it.
    RunResult run(const std::vector<std::string>& args) const;

    // The first visible window whose name is exactly `name`, polled until the timeout.
    [[nodiscard]] std::optional<WindowId> wait_for_window(
        const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    [[nodiscard]] std::string window_name(WindowId window) const;
    [[nodiscard]] std::optional<WindowGeometry> window_geometry(WindowId window) const;
    // `xprop -id W -notype PROPERTY` output, e.g. "WM_CLASS = \"a\", \"b\"\n"; empty when unset.
    // `format` is xprop's, e.g. "32c" to list _NET_WM_ICON as numbers.
    [[nodiscard]] std::string window_property(WindowId window, const std::string& property,
                                              const std::string& format = "") const;

    // The window that holds the keyboard focus; nullopt when none of the clients' windows does.
    [[nodiscard]] std::optional<WindowId> focused_window() const;
    // Gives `window` the keyboard focus and waits until the server reports it there. Without a
    // window manager nothing else moves the focus, so keys typed before it has arrived go to
    // whichever window had it. False when it is not there within the timeout.
    [[nodiscard]] bool focus(WindowId window, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The whole screen.
    [[nodiscard]] Screenshot screenshot() const;
    // Polls screenshots until `ready` accepts one (it is returned) or the timeout passes (the
    // last one is returned): a window draws its first frames a little after it is mapped.
    template <class Predicate>
    Screenshot screenshot_when(Predicate ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        Screenshot shot = screenshot();
        while (!ready(shot) && std::chrono::steady_clock::now() < until) {
            pause(std::chrono::milliseconds(200));
            shot = screenshot();
        }
        return shot;
    }

    // Input, each press held about 80 ms so that a once-per-frame reader sees it.
    void move_mouse(int x, int y) const;
    void click(int x, int y, int button = 1) const;
    // An xdotool key name such as "Return", "ctrl+l", "Delete".
    void key(const std::string& keys) const;
    void type(const std::string& text) const;

    // Asks the window to close as a window manager does: a WM_DELETE_WINDOW client message.
    bool close_window(WindowId window) const;

    static void pause(std::chrono::milliseconds duration);

private:
    int width_ = 0;
    int height_ = 0;
    std::string display_;
    pid_t server_ = -1;
    pid_t window_manager_ = -1;
};

// A program running against an XSession's display, with TMPDIR and the working folder given,
// `extra_env` (NAME=value) added to the environment, and its standard output and error written
// to files in `output_dir`. Killed (SIGKILL) when it goes away still running.
class WindowProcess {
public:
    WindowProcess(const XSession& session, const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& tmpdir, const std::filesystem::path& cwd,
                  const std::filesystem::path& output_dir, const std::vector<std::string>& extra_env = {});
    ~WindowProcess();
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool running();
    // Waits for the program to end: its exit status, 128 + signal number, or -1 on timeout.
    int wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // After the end: whether a signal ended it, as opposed to an exit of its own.
    [[nodiscard]] bool killed_by_signal() const { return killed_by_signal_; }
    void send_signal(int signo) const;
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    bool killed_by_signal_ = false;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// Extra environment for a window program built with AddressSanitizer, empty otherwise. The GL
// driver is unloaded at exit before the leak check runs, which turns the driver's own live
// allocations into leak reports that no suppression can name; preloading the test library
// that keeps loaded modules in place lets the leak check see them for what they are.
[[nodiscard]] std::vector<std::string> sanitizer_window_environment();

// The environment of this process with DISPLAY replaced (or removed when `display` is empty),
// and the given NAME=value entries put in place of any of the same name. GTK is kept off the
// session bus and settings daemon.
[[nodiscard]] std::vector<std::string> child_environment(const std::string& display,
                                                         const std::vector<std::string>& extra = {});

// `env` with each NAME=value of `entries` in place of any entry of the same name.
[[nodiscard]] std::vector<std::string> with_entries(std::vector<std::string> env,
                                                    const std::vector<std::string>& entries);

}  // namespace vantrell::test
