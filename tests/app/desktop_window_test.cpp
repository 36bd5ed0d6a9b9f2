// The desktop window end to end, under its own Xvfb, driven with xdotool as a person would:
// the open dialog, the rules, Convert, the save dialog, the log exports, a refused second save,
// the filter, Cancel, and closing the window while a conversion runs. There is no text
// recognition: the window's state is read from pixel colours of screenshots, from the files it
// writes and from the clipboard.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

extern char** environ;

namespace vantrell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window's fixed geometry in pixels at scale 1 (no window manager: the window sits at 0,0).
constexpr int kWindowWidth = 1240;
constexpr int kWindowHeight = 840;
constexpr int kLeftPanelWidth = 316;
constexpr int kLeftColumn = 12;                          // inside every full-width widget of the steps
constexpr int kCentralLeft = kLeftPanelWidth + 8;        // the central panel's content edge
constexpr int kCentralRight = kWindowWidth - 8;
constexpr int kFilterColumn = kCentralLeft + 400;        // inside the filter field: right of its hint, left of the buttons
constexpr int kExportColumn = kCentralRight - 6;         // in the right padding of "Export JSON"

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}


// ---- Screenshots -------------------------------------------------------------------------------

struct Rgb {
    int r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Screenshot {
    fs::path path;
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;  // RGB
    [[nodiscard]] Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {};
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
        return {pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

constexpr Rgb kPanelFill{0x11, 0x17, 0x20};
constexpr Rgb kAccent{0x4A, 0xDB, 0xBA};
constexpr Rgb kLightRed{0xFF, 0x80, 0x80};

// A vertical (or horizontal) stretch of pixels.
struct Span {
    int y0 = 0, y1 = 0;  // inclusive
    Rgb colour;
    [[nodiscard]] int mid() const { return (y0 + y1) / 2; }
};

bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Stretches of at least `min_length` pixels of one colour other than the panel fill down the
// column x: the solid widgets (buttons, fields, bars) that the column crosses. Text is too thin
// to make one.
std::vector<Span> solid_runs(const Screenshot& shot, int x, int y_from, int y_to, int min_length = 20) {
    std::vector<Span> runs;
    int y = y_from;
    while (y < y_to) {
        const Rgb colour = shot.at(x, y);
        int end = y;
        while (end + 1 < y_to && shot.at(x, end + 1) == colour) ++end;
        if (!(colour == kPanelFill) && end - y + 1 >= min_length) runs.push_back({y, end, colour});
        y = end + 1;
    }
    return runs;
}

// Rows of the rectangle that hold anything but the panel fill, merged into bands.
std::vector<Span> text_bands(const Screenshot& shot, int x0, int y0, int x1, int y1) {
    std::vector<Span> bands;
    for (int y = y0; y < y1; ++y) {
        bool inked = false;
        for (int x = x0; x < x1 && !inked; ++x) inked = !near(shot.at(x, y), kPanelFill, 6);
        if (!inked) continue;
        if (!bands.empty() && bands.back().y1 == y - 1) {
            bands.back().y1 = y;
        } else {
            bands.push_back({y, y, {}});
        }
    }
    return bands;
}

bool contains_colour(const Screenshot& shot, int x0, int y0, int x1, int y1, Rgb colour) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (near(shot.at(x, y), colour, 8)) return true;
        }
    }
    return false;
}

// The leftmost x of the widget that holds (x, y): along the row up to the panel fill.
int widget_left_edge(const Screenshot& shot, int x, int y) {
    while (x > 0 && !(shot.at(x - 1, y) == kPanelFill)) --x;
    return x;
}

// The first x left of `x` whose pixel is not the panel fill (skipping the gap between widgets).
int next_filled_left(const Screenshot& shot, int x, int y) {
    while (x > 0 && shot.at(x, y) == kPanelFill) --x;
    return x;
}

// ---- A display of its own, with the program on it -----------------------------------------------

// A child process with extra environment entries, its output into a log file.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra, const fs::path& cwd,
               const fs::path& log, int keep_fd = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const std::string& extra : env_extra) {
            const std::string key = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
            env.push_back(extra);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings = args;
        std::vector<char*> argv;
        for (std::string& a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        (void)keep_fd;  // descriptors without O_CLOEXEC stay open in the child
        const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
        return spawned == 0;
    }

    // The exit status once the child has ended within the limit (128 + signal when killed).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(5s)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Xvfb on a free display, the program on it, and the person's hands: clicks held long enough
// for a frame to see them, typing, keys, screenshots kept for the failure message.
class XSession {
public:
    explicit XSession(std::string name) : name_(std::move(name)) {
        char pattern[] = "/tmp/vantrell-window-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern)) shots_ = dir;
    }
    ~XSession() {
        app_.stop();
        xvfb_.stop();
        // Screenshots stay for a failed test, whose message lists them.
        if (!::testing::Test::HasFailure() && !std::getenv("VANTRELL_KEEP_SCREENSHOTS")) {
            std::error_code ignored;
            fs::remove_all(shots_, ignored);
        }
    }

    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return fail("pipe failed");
        const bool spawned = xvfb_.spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x900x24",
                                          "-nolisten", "tcp"},
                                         {}, scratch_.root(), shots_ / "xvfb.log");
        ::close(fds[1]);
        if (!spawned) {
            ::close(fds[0]);
            return fail("Xvfb did not start");
        }
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return fail("Xvfb gave no display number");
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        fs::create_directories(scratch_.root() / "home");
        return true;
    }

    bool launch(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!app_.spawn(argv,
                        {"DISPLAY=" + display_, "TMPDIR=" + scratch_.tmp().string(),
                         "HOME=" + (scratch_.root() / "home").string(), "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1",
                         "XDG_RUNTIME_DIR=" + (scratch_.root() / "home").string()},
                        cwd, shots_ / "app.log")) {
            return fail("the program did not start");
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (app_windows().empty()) {
            if (std::chrono::steady_clock::now() > deadline) return fail("the window did not open");
            std::this_thread::sleep_for(100ms);
        }
        main_window_ = app_windows().front();
        focus_main_window();
        return true;
    }

    const Screenshot& screenshot(const std::string& step) {
        // Waiting for a step retakes its screenshot; the file keeps the last look of each step.
        if (step != last_step_) {
            last_step_ = step;
            ++step_count_;
        }
        Screenshot shot;
        shot.path = shots_ / (std::to_string(step_count_ + 100).substr(1) + "-" + step + ".png");
        run({"import", "-window", "root", shot.path.string()});
        int channels = 0;
        if (unsigned char* data = stbi_load(shot.path.c_str(), &shot.width, &shot.height, &channels, 3)) {
            shot.pixels.assign(data, data + static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3);
            stbi_image_free(data);
        }
        shots_taken_.push_back(std::move(shot));
        // Only the last few are kept in memory; the files stay.
        if (shots_taken_.size() > 8) shots_taken_[shots_taken_.size() - 9].pixels.clear();
        return shots_taken_.back();
    }

    [[nodiscard]] std::string screenshot_list() const {
        std::string out;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(shots_, ignored)) {
            if (item.path().extension() == ".png") out += "  " + item.path().string() + "\n";
        }
        return out + "  (program output: " + (shots_ / "app.log").string() + ")\n";
    }

    // A click held for 100 ms, then the pointer leaves the window so nothing stays hovered.
    void click(int x, int y, int button = 1) {
        const std::string b = std::to_string(button);
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(80ms);
        run({"xdotool", "mousedown", b});
        std::this_thread::sleep_for(100ms);
        run({"xdotool", "mouseup", b});
        std::this_thread::sleep_for(100ms);
        if (button == 1) park_pointer();
    }

    void type(const std::string& text) {
        run({"xdotool", "type", "--delay", "15", text});
        std::this_thread::sleep_for(150ms);
    }

    // Each key (or chord) held for 100 ms: the window reads key state once per frame.
    void keys(const std::vector<std::string>& chords) {
        for (const std::string& chord : chords) {
            run({"xdotool", "keydown", chord});
            std::this_thread::sleep_for(100ms);
            run({"xdotool", "keyup", chord});
            std::this_thread::sleep_for(100ms);
        }
    }

    // A second window of the program (the file dialog) mapped and focused.
    bool wait_for_dialog() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            for (const std::string& w : app_windows()) {
                if (w != main_window_) {
                    run({"xdotool", "windowfocus", "--sync", w});
                    std::this_thread::sleep_for(500ms);  // the dialog fills its folder view
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return fail("no dialog opened");
            std::this_thread::sleep_for(100ms);
        }
    }

    bool wait_for_no_dialog() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (app_windows().size() > 1) {
            if (std::chrono::steady_clock::now() > deadline) return fail("the dialog stayed open");
            std::this_thread::sleep_for(100ms);
        }
        focus_main_window();
        park_pointer();
        return true;
    }

    [[nodiscard]] std::string clipboard() const {
        const RunResult r = run_program("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, scratch_.tmp(), scratch_.root());
        return r.out;
    }

    // Closes the window as a window manager would: WM_DELETE_WINDOW, never a destroy.
    bool close_window() {
        Display* display = XOpenDisplay(display_.c_str());
        if (!display) return fail("cannot open the display");
        const Window window = std::stoul(main_window_);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        XCloseDisplay(display);
        return true;
    }

    // The program's exit status, or -1 when it did not end within the limit.
    int wait_for_exit(std::chrono::milliseconds limit) { return app_.wait_for_exit(limit).value_or(-1); }

    [[nodiscard]] const ScratchDir& scratch() const { return scratch_; }
    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    bool fail(std::string what) {
        screenshot("failure");
        failure_ = std::move(what) + "\n" + screenshot_list();
        return false;
    }

    // Keys go to the focused window, wherever the pointer is (there is no window manager).
    void focus_main_window() { run({"xdotool", "windowfocus", "--sync", main_window_}); }

    void park_pointer() { run({"xdotool", "mousemove", "1270", "890"}); }

    RunResult run(const std::vector<std::string>& command) const {
        const std::vector<std::string> args(command.begin() + 1, command.end());
        return run_program("/usr/bin/" + command.front(), args, scratch_.tmp(), scratch_.root());
    }

    // The program's viewable top-level windows, oldest first.
    [[nodiscard]] std::vector<std::string> app_windows() const {
        const RunResult r = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_.pid())});
        return text_lines(r.out);
    }

    std::string name_;
    ScratchDir scratch_;
    fs::path shots_;
    Child xvfb_;
    Child app_;
    std::string display_;
    std::string main_window_;
    std::deque<Screenshot> shots_taken_;
    std::string last_step_;
    int step_count_ = 0;
    std::string failure_;
};

// An accent fill, full or faded by the disabled state; never a blue button or a field.
bool accent_like(Rgb c) { return c.g > 100 && c.g > c.r * 18 / 10 && c.b < c.g; }

// The widgets of the steps panel that a column near its left edge crosses, top to bottom.
struct StepsLayout {
    Span choose;
    std::vector<Span> sources;
    Span add, target, check_box, convert;
    std::optional<Span> progress_bar, cancel;  // the job area, while a job runs
    std::optional<Span> save;                  // scrolled out of view below a job area
};

constexpr int kSaveButtonHeight = 36;   // Convert is 40, Save 36, frames (bar, Cancel) 30
constexpr int kNarrowProbe = 250;       // right of Cancel, inside the full-width widgets

std::optional<StepsLayout> read_steps(const Screenshot& shot) {
    const std::vector<Span> runs = solid_runs(shot, kLeftColumn, 100, kWindowHeight - 4);
    std::size_t convert = 0;
    while (convert < runs.size() && !accent_like(runs[convert].colour)) ++convert;
    // Choose, at least one source, "+ Add source", the target and the check box come first.
    if (convert == runs.size() || convert < 5) return std::nullopt;
    StepsLayout layout;
    layout.choose = runs[0];
    layout.sources.assign(runs.begin() + 1, runs.begin() + static_cast<std::ptrdiff_t>(convert) - 3);
    layout.add = runs[convert - 3];
    layout.target = runs[convert - 2];
    layout.check_box = runs[convert - 1];
    layout.convert = runs[convert];
    for (std::size_t i = convert + 1; i < runs.size(); ++i) {
        const Span& run = runs[i];
        if (run.y1 - run.y0 + 1 >= kSaveButtonHeight - 2) {
            layout.save = run;
        } else if (shot.at(kNarrowProbe, run.mid()) == kPanelFill) {
            layout.cancel = run;
        } else {
            layout.progress_bar = run;
        }
    }
    return layout;
}

class DesktopWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_.emplace("desktop-window");
        ASSERT_TRUE(session_->start()) << session_->failure();
        work_ = session_->scratch().work();
        sample_ = work_ / "sample.erp";
        ASSERT_EQ(run_program(VANTRELL_SAMPLE_TOOL, {sample_.string()}, session_->scratch().tmp(), work_).exit_code, 0);
    }

    void TearDown() override { session_.reset(); }

    void launch() {
        ASSERT_TRUE(session_->launch(VANTRELL_BINARY, {}, work_)) << session_->failure();
        // The baseline look of an enabled, unhovered button: "Choose ERP file…" at start.
        const Screenshot& start = wait_for("window-open", [](const Screenshot& s) { return read_steps(s).has_value(); });
        ASSERT_TRUE(read_steps(start));
        enabled_button_ = read_steps(start)->choose.colour;
    }

    // Takes screenshots until `ready` holds; fails, listing every screenshot, after `limit`.
    const Screenshot& wait_for(const std::string& step, const std::function<bool(const Screenshot&)>& ready,
                               std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const Screenshot& shot = session_->screenshot(step);
            if (ready(shot)) return shot;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "Step \"" << step << "\" did not happen. Screenshots:\n" << session_->screenshot_list();
                // The rest of the road depends on this step.
                throw std::runtime_error("step \"" + step + "\" failed");
            }
            std::this_thread::sleep_for(150ms);
        }
    }

    [[nodiscard]] bool idle(const StepsLayout& s) const { return s.choose.colour == enabled_button_; }
    [[nodiscard]] bool save_enabled(const StepsLayout& s) const { return s.save && s.save->colour == enabled_button_; }
    [[nodiscard]] static bool error_shown(const Screenshot& shot, const Span& header) {
        return contains_colour(shot, kCentralLeft, 100, kCentralRight, header.y0, kLightRed);
    }

    StepsLayout steps_now(const std::string& step) {
        const Screenshot& shot = wait_for(step, [](const Screenshot& s) { return read_steps(s).has_value(); });
        return read_steps(shot).value_or(StepsLayout{});
    }

    // The open dialog: the location entry completes inline, so Delete drops the completion.
    void choose_input(const fs::path& archive) {
        const StepsLayout steps = steps_now("before-open");
        session_->click(80, steps.choose.mid());
        ASSERT_TRUE(session_->wait_for_dialog()) << session_->failure();
        session_->keys({"ctrl+l"});
        session_->type(archive.string());
        session_->keys({"Delete", "Return"});
        ASSERT_TRUE(session_->wait_for_no_dialog()) << session_->failure();
    }

    // The save dialogs: the name field holds the suggested name, selected; a full path replaces it.
    void answer_save_dialog(const fs::path& destination) {
        ASSERT_TRUE(session_->wait_for_dialog()) << session_->failure();
        session_->keys({"ctrl+a"});
        session_->type(destination.string());
        session_->keys({"Return"});
        ASSERT_TRUE(session_->wait_for_no_dialog()) << session_->failure();
    }

    void enter_rules(const std::string& source, const std::string& target) {
        const StepsLayout steps = steps_now("before-rules");
        ASSERT_EQ(steps.sources.size(), 1u);
        session_->click(100, steps.sources[0].mid());
        session_->type(source);
        session_->click(100, steps.target.mid());
        session_->type(target);
    }

    const Screenshot& wait_until_idle(const std::string& step, std::chrono::milliseconds limit = 60s) {
        return wait_for(step, [&](const Screenshot& s) {
            auto steps = read_steps(s);
            return steps && idle(*steps) && !steps->cancel && !steps->progress_bar;
        }, limit);
    }

    Span export_json_button(const Screenshot& shot) {
        const std::vector<Span> runs = solid_runs(shot, kExportColumn, 100, kWindowHeight - 4);
        EXPECT_FALSE(runs.empty());
        return runs.empty() ? Span{} : runs.front();
    }

    // The rows of the log list drawn now: separate bands of text below the filter field, left
    // of where a scroll bar would be.
    int log_rows(const Screenshot& shot) {
        const std::vector<Span> fields = solid_runs(shot, kFilterColumn, 100, kWindowHeight - 4);
        if (fields.empty()) return -1;
        return static_cast<int>(
            text_bands(shot, kCentralLeft, fields.front().y1 + 4, kCentralRight - 24, kWindowHeight - 8).size());
    }

    std::optional<XSession> session_;
    fs::path work_;
    fs::path sample_;
    Rgb enabled_button_{};
};

// The whole road of a user who never opens a terminal, checked against the command line.
TEST_F(DesktopWindowTest, ConvertSaveExportFilterAndARefusedSecondSave) {
    const fs::path cli = work_ / "cli";
    fs::create_directories(cli);
    const RunResult reference = run_program(VANTRELL_BINARY,
                                            {"convert", sample_.string(), "--from", "hero_car", "--to", "villain_car",
                                             "-o", (cli / "renamed.erp").string(), "--log-json",
                                             (cli / "log.json").string(), "--log-txt", (cli / "log.txt").string()},
                                            session_->scratch().tmp(), work_);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;

    launch();
    ASSERT_NO_FATAL_FAILURE(choose_input(sample_));
    ASSERT_NO_FATAL_FAILURE(enter_rules("hero_car", "villain_car"));
    {
        const StepsLayout steps = steps_now("rules-entered");
        EXPECT_EQ(steps.convert.colour, kAccent);  // enabled now that there is an input
        EXPECT_FALSE(save_enabled(steps));
        session_->click(150, steps.convert.mid());
    }
    wait_for("verified", [&](const Screenshot& s) {
        auto steps = read_steps(s);
        return steps && idle(*steps) && save_enabled(*steps);
    });

    // Save under a new name: the same bytes the command line writes.
    const fs::path saved = work_ / "saved.erp";
    session_->click(150, steps_now("before-save").save.value_or(Span{}).mid());
    ASSERT_NO_FATAL_FAILURE(answer_save_dialog(saved));
    wait_for("saved", [&](const Screenshot& s) {
        auto steps = read_steps(s);
        return fs::exists(saved) && steps && idle(*steps) && save_enabled(*steps);
    });
    EXPECT_EQ(read_text(saved), read_text(cli / "renamed.erp"));
    const RunResult inspected = run_program(VANTRELL_BINARY, {"inspect", saved.string()}, session_->scratch().tmp(), work_);
    EXPECT_EQ(inspected.exit_code, 0) << inspected.err;

    // Both exports hold what the command line's logs hold, but for the run's own details.
    for (const bool json : {true, false}) {
        const fs::path exported = work_ / (json ? "window-log.json" : "window-log.txt");
        const Screenshot& before = wait_until_idle(json ? "before-export-json" : "before-export-txt");
        const Span button = export_json_button(before);
        // "Export TXT" sits left of "Export JSON": find its right edge across the gap.
        const int json_left = widget_left_edge(before, kExportColumn, button.mid());
        const int txt_right = next_filled_left(before, json_left - 1, button.mid());
        session_->click(json ? kExportColumn : txt_right - 20, button.mid());
        ASSERT_NO_FATAL_FAILURE(answer_save_dialog(exported));
        wait_for(json ? "exported-json" : "exported-txt", [&](const Screenshot& s) {
            auto steps = read_steps(s);
            return fs::exists(exported) && steps && idle(*steps);
        });
        if (json) {
            auto window = nlohmann::json::parse(read_text(exported));
            auto command_line = nlohmann::json::parse(read_text(cli / "log.json"));
            EXPECT_EQ(window["output"], saved.string());
            for (auto* doc : {&window, &command_line}) {
                for (const char* key : {"elapsed_seconds", "workers", "output"}) doc->erase(key);
            }
            EXPECT_EQ(window, command_line);
        } else {
            std::vector<std::string> window = text_lines(read_text(exported));
            std::vector<std::string> command_line = text_lines(read_text(cli / "log.txt"));
            ASSERT_EQ(window.size(), command_line.size());
            for (std::size_t i = 0; i < window.size(); ++i) {
                if (window[i].starts_with("Output: ")) {
                    EXPECT_EQ(window[i], "Output: " + saved.string());
                    continue;
                }
                EXPECT_EQ(window[i], command_line[i]);
            }
        }
    }

    // A second save to the same name is refused on the error line; the result stays ready.
    {
        const Screenshot& before = wait_until_idle("before-second-save");
        EXPECT_FALSE(error_shown(before, export_json_button(before)));
        session_->click(150, read_steps(before)->save.value_or(Span{}).mid());
        ASSERT_NO_FATAL_FAILURE(answer_save_dialog(saved));
        wait_for("second-save-refused", [&](const Screenshot& s) {
            auto steps = read_steps(s);
            return steps && idle(*steps) && error_shown(s, export_json_button(s));
        });
        const StepsLayout steps = steps_now("after-refusal");
        EXPECT_TRUE(save_enabled(steps));
        EXPECT_EQ(read_text(saved), read_text(cli / "renamed.erp"));
    }

    // The filter ignores case: "rename" keeps the rename lines and the summary ("5 renamed").
    const std::vector<std::string> lines = text_lines(read_text(work_ / "window-log.txt"));
    std::vector<std::string> matching;
    for (const std::string& line : lines) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("rename") != std::string::npos) matching.push_back(line);
    }
    const auto renames = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("RENAME"); });
    ASSERT_GT(renames, 0);
    const int all_rows = log_rows(wait_until_idle("log-unfiltered"));
    EXPECT_GT(all_rows, static_cast<int>(matching.size()));
    const Screenshot& unfiltered = session_->screenshot("filter-field");
    const Span filter_field = solid_runs(unfiltered, kFilterColumn, 100, kWindowHeight - 4).front();
    session_->click(kFilterColumn, filter_field.mid());
    session_->type("rename");
    const Screenshot& filtered = wait_for("filtered", [&](const Screenshot& s) {
        return log_rows(s) == static_cast<int>(matching.size());
    });
    const std::vector<Span> bands = text_bands(filtered, kCentralLeft, filter_field.y1 + 4, kCentralRight - 24,
                                               kWindowHeight - 8);
    // The rename lines are drawn in the accent colour, the summary line is not.
    std::ptrdiff_t accent_rows = 0;
    for (const Span& band : bands) {
        accent_rows += contains_colour(filtered, kCentralLeft, band.y0, kCentralRight - 24, band.y1 + 1, kAccent);
    }
    EXPECT_EQ(accent_rows, renames);

    // "Copy line" puts the whole line on the clipboard.
    ASSERT_EQ(bands.size(), matching.size());
    session_->click(kCentralLeft + 100, bands[1].mid(), 3);
    std::this_thread::sleep_for(300ms);
    session_->screenshot("row-menu");
    session_->click(kCentralLeft + 100 + 40, bands[1].mid() + 24);
    EXPECT_EQ(session_->clipboard(), matching[1]);

    session_->click(kFilterColumn, filter_field.mid());
    session_->keys({"ctrl+a", "BackSpace"});
    wait_for("filter-cleared", [&](const Screenshot& s) { return log_rows(s) == all_rows; });
    session_->screenshot("final");

    ASSERT_TRUE(session_->close_window()) << session_->failure();
    EXPECT_EQ(session_->wait_for_exit(30s), 0);
    EXPECT_TRUE(session_->scratch().leftovers().empty());
}

// A conversion long enough to interrupt: one resource whose fragments all inflate to 512 MiB.
class LongConversionTest : public DesktopWindowTest {
protected:
    void SetUp() override {
        DesktopWindowTest::SetUp();
        crafted_ = work_ / "crafted.erp";
        ASSERT_EQ(run_program(VANTRELL_BENCH_TOOL, {"--crafted", crafted_.string()}, session_->scratch().tmp(), work_)
                      .exit_code,
                  0);
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(choose_input(crafted_));
        ASSERT_NO_FATAL_FAILURE(enter_rules("harbor_district", "canyon"));
        session_->click(150, steps_now("rules-entered").convert.mid());
        // Running: the job area shows Cancel below Convert.
        wait_for("converting", [&](const Screenshot& s) {
            auto steps = read_steps(s);
            return steps && !idle(*steps) && steps->cancel;
        });
    }

    fs::path crafted_;
};

TEST_F(LongConversionTest, CancelEndsTheConversionWithoutAResult) {
    const StepsLayout steps = steps_now("before-cancel");
    ASSERT_TRUE(steps.cancel);
    session_->click(kLeftColumn + 20, steps.cancel->mid());
    const Screenshot& cancelled = wait_until_idle("cancelled");
    const StepsLayout after = read_steps(cancelled).value_or(StepsLayout{});
    EXPECT_TRUE(error_shown(cancelled, export_json_button(cancelled)));
    EXPECT_FALSE(save_enabled(after));
    EXPECT_TRUE(session_->scratch().leftovers().empty());
    ASSERT_TRUE(session_->close_window()) << session_->failure();
    EXPECT_EQ(session_->wait_for_exit(30s), 0);
}

TEST_F(LongConversionTest, ClosingTheWindowStopsTheConversionAndLeavesNothingBehind) {
    ASSERT_TRUE(session_->close_window()) << session_->failure();
    EXPECT_EQ(session_->wait_for_exit(60s), 0);
    EXPECT_TRUE(session_->scratch().leftovers().empty());
}

}  // namespace
}  // namespace vantrell::test
