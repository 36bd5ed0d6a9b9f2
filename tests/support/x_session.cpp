/*
 * Runs window tests against a private Xvfb server. XSession spawns Xvfb, which reports its own
 * display number through a pipe, and optionally spawns evilwm. It then drives that display by
 * running xdotool, xprop and ImageMagick through run_with_environment, and opens one direct Xlib
 * connection to close a window. WindowProcess spawns the program under test with an environment
 * built by child_environment and with_entries, and sends its output to files. It reaps the child
 * through waitpid, at most once. Screenshot decodes the raw RGB bytes that import returns.
 */
#include "support/x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ headers.
#include <X11/Xlib.h>

// The process environment, copied by child_environment.
extern char** environ;

namespace vantrell::test {

namespace {

// Used between each move, press and release, so that a program reading input once per frame sees
// both states.
constexpr auto kPressHold = std::chrono::milliseconds(80);

// Reads one line that a child writes to `fd` within the timeout ("" on timeout or end).
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        // Polls in 100 ms slices so the deadline is checked again even while the child stays
        // silent.
        const int ready = ::poll(&pfd, 1, 100);
        // An interrupted poll is retried; any other poll error ends the wait.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        // End of file, for example when Xvfb exits and every write end is closed, ends the wait at
        // once.
        if (got <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    // A partial line without its newline is discarded, so the caller sees only "" for failure.
    return std::string();
}

// Starts a background process with standard input, output and error on /dev/null.
pid_t spawn_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The kept descriptor becomes descriptor 3 in the child, where Xvfb's "-displayfd 3" expects
    // it.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
    const pid_t pid = spawn_child(argv, env, "/", actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t& pid) {
    // A pid of zero or below means nothing is running. Resetting to -1 afterwards makes a second
    // call, such as the one from the destructor, do nothing.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    (void)wait_for_child(pid);
    pid = -1;
}

// Backslash-escapes regular expression metacharacters so that a window name like "a (b)" is
// matched literally by xdotool's --name pattern.
std::string regex_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::uint32_t Screenshot::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    // Three bytes per pixel, row by row. For width 1600, pixel (2, 1) starts at (1 * 1600 + 2) * 3
    // = 4806.
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return (std::uint32_t{rgb[at]} << 16) | (std::uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
}

std::size_t Screenshot::count(std::uint32_t colour, int x, int y, int w, int h) const {
    std::size_t n = 0;
    for (int row = y; row < y + h; ++row) {
        // Pixels outside the picture read as 0, so they count only toward colour 0x000000.
        for (int col = x; col < x + w; ++col) n += pixel(col, row) == colour ? 1 : 0;
    }
    return n;
}

double Screenshot::share(std::uint32_t colour, int x, int y, int w, int h) const {
    if (w <= 0 || h <= 0) return 0.0;
    // The divisor is the full rectangle, including any part outside the picture.
    return static_cast<double>(count(colour, x, y, w, h)) / (static_cast<double>(w) * h);
}

bool Screenshot::same_area(const Screenshot& other, int x, int y, int w, int h) const {
    // Pictures of different sizes never match, even for an empty rectangle.
    if (width != other.width || height != other.height) return false;
    for (int row = y; row < y + h; ++row) {
        for (int col = x; col < x + w; ++col) {
            if (pixel(col, row) != other.pixel(col, row)) return false;
        }
    }
    return true;
}

bool Screenshot::save_png(const std::filesystem::path& path) const {
    const std::filesystem::path raw = path.string() + ".rgb";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    }
    const RunResult r = run_with_environment(
        {"convert", "-size", std::to_string(width) + "x" + std::to_string(height), "-depth", "8", "rgb:" + raw.string(),
         path.string()},
        child_environment(""), ".");
    std::error_code ignored;
    // The temporary raw file is removed whether or not convert succeeded.
    std::filesystem::remove(raw, ignored);
    return r.exit_code == 0;
}

std::vector<std::string> child_environment(const std::string& display, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // Every inherited DISPLAY is dropped, so an empty `display` leaves the child with none.
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    // GTK (the file dialogs) must not look for a session bus, a settings daemon or an a11y bus.
    env.emplace_back("GSETTINGS_BACKEND=memory");
    env.emplace_back("NO_AT_BRIDGE=1");
    // `extra` is applied last, so it can also replace the GSETTINGS_BACKEND and NO_AT_BRIDGE
    // entries set above.
    return with_entries(std::move(env), extra);
}

std::vector<std::string> with_entries(std::vector<std::string> env, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        // The prefix keeps the '=', so "PATH=x" replaces PATH but not PATHX. Entries are expected
        // as NAME=value.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(entry);
    }
    return env;
}

std::vector<std::string> sanitizer_window_environment() {
#if defined(VANTRELL_KEEP_LOADED_LIBRARY)
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // Any ASAN_OPTIONS already set are appended after the link-order option rather than lost.
    if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given) asan += std::string(":") + given;
    return {"LD_PRELOAD=" VANTRELL_KEEP_LOADED_LIBRARY, asan};
#else
    return {};
#endif
}

XSession::XSession(int width, int height, bool window_manager) : width_(width), height_(height) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of Xvfb; only the explicit dup onto descriptor 3
    // reaches it.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // Xvfb writes its display number to descriptor 3 once it accepts clients.
    int write_end = fds[1];
    if (write_end == 3) {
        // If the write end already is descriptor 3, it is moved to 10 or above, so the child's dup
        // onto 3 copies from a different descriptor.
        write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        ::close(fds[1]);
    }
    server_ = spawn_quiet({"Xvfb", "-displayfd", "3", "-screen", "0",
                           std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                           "-noreset"},
                          child_environment(""), write_end);
    ::close(write_end);
    // The parent's write end is already closed here. If Xvfb dies without writing, the read sees
    // end of file at once instead of waiting out the 20 seconds.
    const std::string number = read_line(fds[0], std::chrono::seconds(20));
    ::close(fds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report a display number";
        stop(server_);
        return;
    }
    display_ = ":" + number;
    // The window manager is only started once the display is known, since it needs DISPLAY.
    if (window_manager) window_manager_ = spawn_quiet({"evilwm"}, child_environment(display_));
}

XSession::~XSession() {
    // The window manager goes first, while the server it is connected to still runs.
    stop(window_manager_);
    stop(server_);
}

RunResult XSession::run(const std::vector<std::string>& args) const {
    RunResult r = run_with_environment(args, child_environment(display_), ".");
    // Non-zero exits from xdotool are not reported, because its search and getwindowfocus return
    // non-zero while polling for something that has not yet appeared.
    if (r.exit_code != 0 && args.front() != "xdotool") {
        ADD_FAILURE() << args.front() << " failed with " << r.exit_code << ": " << r.err;
    }
    return r;
}

std::optional<WindowId> XSession::wait_for_window(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "^" + text at -O3.
    std::string pattern = "^";
    pattern += regex_escaped(name);
    pattern += '$';
    do {
        const RunResult r = run({"xdotool", "search", "--onlyvisible", "--name", pattern});
        // When several windows match, std::stoul parses only the first line of the output.
        if (r.exit_code == 0 && !r.out.empty()) return std::stoul(r.out);
        pause(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

std::string XSession::window_name(WindowId window) const {
    std::string name = run({"xdotool", "getwindowname", std::to_string(window)}).out;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::optional<WindowGeometry> XSession::window_geometry(WindowId window) const {
    const RunResult r = run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
    if (r.exit_code != 0) return std::nullopt;
    WindowGeometry g;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        // Each value after '=' must be numeric; std::stoi throws on anything else.
        const int value = std::stoi(line.substr(eq + 1));
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

std::string XSession::window_property(WindowId window, const std::string& property,
                                      const std::string& format) const {
    std::vector<std::string> args{"xprop", "-id", std::to_string(window), "-notype"};
    if (!format.empty()) args.insert(args.end(), {"-f", property, format});
    args.push_back(property);
    // This calls run_with_environment directly rather than run, so an unset or missing property is
    // not reported as a test failure.
    const RunResult r = run_with_environment(args, child_environment(display_), ".");
    // xprop says "PROPERTY:  not found." for an unset property.
    if (r.exit_code != 0 || r.out.find("not found") != std::string::npos) return std::string();
    return r.out;
}

std::optional<WindowId> XSession::focused_window() const {
    const RunResult r = run({"xdotool", "getwindowfocus"});
    if (r.exit_code != 0 || r.out.empty()) return std::nullopt;
    return std::stoul(r.out);
}

bool XSession::focus(WindowId window, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Not xdotool's --sync: it waits without a limit. The request is repeated now and then in
    // case the window was not yet viewable when it came, which the server refuses.
    for (int round = 0;; ++round) {
        // The request is sent on round 0, 10, 20 and so on: about once a second with the 100 ms
        // pause.
        if (round % 10 == 0) run({"xdotool", "windowfocus", std::to_string(window)});
        if (focused_window() == window) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        pause(std::chrono::milliseconds(100));
    }
}

Screenshot XSession::screenshot() const {
    Screenshot shot;
    const RunResult r = run({"import", "-window", "root", "-depth", "8", "rgb:-"});
    // For the default 1600 x 1000 screen this is 4,800,000 bytes.
    const std::size_t expected = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3;
    if (r.exit_code != 0 || r.out.size() != expected) {
        ADD_FAILURE() << "screenshot of " << r.out.size() << " bytes, expected " << expected;
        // On failure the returned Screenshot is empty: zero size and no pixels.
        return shot;
    }
    shot.width = width_;
    shot.height = height_;
    shot.rgb.assign(r.out.begin(), r.out.end());
    return shot;
}

void XSession::move_mouse(int x, int y) const { run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

void XSession::click(int x, int y, int button) const {
    move_mouse(x, y);
    pause(kPressHold);
    run({"xdotool", "mousedown", std::to_string(button)});
    pause(kPressHold);
    run({"xdotool", "mouseup", std::to_string(button)});
}

void XSession::key(const std::string& keys) const {
    run({"xdotool", "keydown", keys});
    pause(kPressHold);
    run({"xdotool", "keyup", keys});
}

void XSession::type(const std::string& text) const { run({"xdotool", "type", "--delay", "40", text}); }

bool XSession::close_window(WindowId window) const {
    // A separate short-lived connection is opened to the same display just to send this event.
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // A non-zero result only means the event was sent; the window may still ignore it.
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XFlush(x);
    XCloseDisplay(x);
    return sent;
}

void XSession::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

WindowProcess::WindowProcess(const XSession& session, const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& tmpdir, const std::filesystem::path& cwd,
                             const std::filesystem::path& output_dir, const std::vector<std::string>& extra_env)
    : out_path_(output_dir / "stdout.txt"), err_path_(output_dir / "stderr.txt") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env =
        with_entries(child_environment(session.display(), {"TMPDIR=" + tmpdir.string()}), extra_env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The output files are truncated at each start, so out() and err() only show this run.
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn_child(argv, env, cwd, actions);
    posix_spawn_file_actions_destroy(&actions);
}

WindowProcess::~WindowProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        (void)wait_for_exit(std::chrono::seconds(10));
    }
}

bool WindowProcess::running() {
    // Once an exit is recorded, waitpid is not called again for that pid.
    if (exit_code_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        // An exit by signal becomes 128 + the signal number; for example, SIGTERM (15) gives 143.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        killed_by_signal_ = WIFSIGNALED(status);
        return false;
    }
    // Zero means the child is still running. A waitpid error counts as not running, although no
    // exit code is recorded.
    return done == 0;
}

int WindowProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return -1;
        XSession::pause(std::chrono::milliseconds(20));
    }
    // -1 also comes back when no exit was recorded, for example when the spawn failed.
    return exit_code_.value_or(-1);
}

void WindowProcess::send_signal(int signo) const {
    // No signal is sent once an exit is recorded, because the pid may already belong to another
    // process.
    if (pid_ > 0 && !exit_code_) ::kill(pid_, signo);
}

std::string WindowProcess::out() const { return read_file(out_path_); }
std::string WindowProcess::err() const { return read_file(err_path_); }

}  // namespace vantrell::test
