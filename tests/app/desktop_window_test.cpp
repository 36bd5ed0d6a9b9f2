// The desktop window end to end, under its own Xvfb, driven with xdotool as a person would:
// the open dialog, the rules, Convert, the save dialog, the log exports, a refused second save,
// the filter, Cancel, and closing the window while a conversion runs. There is no text
// recognition: the window's state is read from pixel colours of screenshots, from the files it
// writes and from the clipboard.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/x_session.hpp"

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


// ---- Reading the window from screenshots -------------------------------------------------------

constexpr std::uint32_t kPanelFill = 0x111720;
constexpr std::uint32_t kAccent = 0x4ADBBA;
constexpr std::uint32_t kLightRed = 0xFF8080;

int red(std::uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
int green(std::uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
int blue(std::uint32_t c) { return static_cast<int>(c & 0xFF); }

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    return std::abs(red(a) - red(b)) <= tolerance && std::abs(green(a) - green(b)) <= tolerance &&
           std::abs(blue(a) - blue(b)) <= tolerance;
}

// A vertical stretch of pixels of one colour.
struct Span {
    int y0 = 0, y1 = 0;  // inclusive
    std::uint32_t colour = 0;
    [[nodiscard]] int mid() const { return (y0 + y1) / 2; }
};

// Stretches of at least `min_length` pixels of one colour other than the panel fill down the
// column x: the solid widgets (buttons, fields, bars) that the column crosses. Text is too thin
// to make one.
std::vector<Span> solid_runs(const Screenshot& shot, int x, int y_from, int y_to, int min_length = 20) {
    std::vector<Span> runs;
    int y = y_from;
    while (y < y_to) {
        const std::uint32_t colour = shot.pixel(x, y);
        int end = y;
        while (end + 1 < y_to && shot.pixel(x, end + 1) == colour) ++end;
        if (colour != kPanelFill && end - y + 1 >= min_length) runs.push_back({y, end, colour});
        y = end + 1;
    }
    return runs;
}

// Rows of the rectangle that hold anything but the panel fill, merged into bands.
std::vector<Span> text_bands(const Screenshot& shot, int x0, int y0, int x1, int y1) {
    std::vector<Span> bands;
    for (int y = y0; y < y1; ++y) {
        bool inked = false;
        for (int x = x0; x < x1 && !inked; ++x) inked = !near(shot.pixel(x, y), kPanelFill, 6);
        if (!inked) continue;
        if (!bands.empty() && bands.back().y1 == y - 1) {
            bands.back().y1 = y;
        } else {
            bands.push_back({y, y, 0});
        }
    }
    return bands;
}

bool contains_colour(const Screenshot& shot, int x0, int y0, int x1, int y1, std::uint32_t colour) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (near(shot.pixel(x, y), colour, 8)) return true;
        }
    }
    return false;
}

// The leftmost x of the widget that holds (x, y): along the row up to the panel fill.
int widget_left_edge(const Screenshot& shot, int x, int y) {
    while (x > 0 && shot.pixel(x - 1, y) != kPanelFill) --x;
    return x;
}

// The first x left of `x` whose pixel is not the panel fill (skipping the gap between widgets).
int next_filled_left(const Screenshot& shot, int x, int y) {
    while (x > 0 && shot.pixel(x, y) == kPanelFill) --x;
    return x;
}

// ---- The program on a display of its own, and a person's hands --------------------------------

constexpr const char* kWindowTitle = "Vantrell by Dravik (0.1.0)";

// Keeps a screenshot of every step in a folder of its own, which stays when the test fails so
// that the failure message can list it.
class WindowDriver {
public:
    WindowDriver() {
        char pattern[] = "/tmp/vantrell-window-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern)) shots_ = dir;
        // GTK's settings for the test's user: a steady cursor and no transitions, so that a
        // dialog that has finished drawing stays the same from one screenshot to the next.
        fs::create_directories(home() / ".config" / "gtk-3.0");
        std::ofstream(home() / ".config" / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations=false\n";
    }
    ~WindowDriver() {
        app_.reset();
        if (!::testing::Test::HasFailure() && !std::getenv("VANTRELL_KEEP_SCREENSHOTS")) {
            std::error_code ignored;
            fs::remove_all(shots_, ignored);
        }
    }
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    [[nodiscard]] bool ok() const { return x_.ok() && !shots_.empty(); }
    [[nodiscard]] const ScratchDir& scratch() const { return scratch_; }

    // With `shim`, the program also preloads that library (after the sanitizer's), and gets
    // `shim_env` (NAME=value) to steer it.
    bool launch(const fs::path& cwd, const std::string& shim = "", const std::vector<std::string>& shim_env = {}) {
        std::vector<std::string> env = sanitizer_window_environment();
        if (!shim.empty()) {
            auto preload = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("LD_PRELOAD="); });
            if (preload == env.end()) {
                env.push_back("LD_PRELOAD=" + shim);
            } else {
                *preload += ":" + shim;
            }
            env.insert(env.end(), shim_env.begin(), shim_env.end());
        }
        env.push_back("HOME=" + home().string());  // GTK's recent files and settings stay in here
        env.push_back("XDG_CONFIG_HOME=" + (home() / ".config").string());
        env.push_back("LSAN_OPTIONS=suppressions=" VANTRELL_GTK_LEAKS);
        app_.emplace(x_, VANTRELL_BINARY, std::vector<std::string>{}, scratch_.tmp(), cwd, shots_, env);
        const std::optional<WindowId> window = x_.wait_for_window(kWindowTitle);
        if (!window) return fail("the window did not open");
        window_ = *window;
        return x_.focus(window_) || fail("the window did not take the keyboard focus");
    }

    // A screenshot for the step, saved as its file (a step that is waited for keeps its last look).
    Screenshot screenshot(const std::string& step) {
        if (step != last_step_) {
            last_step_ = step;
            ++step_count_;
        }
        Screenshot shot = x_.screenshot();
        shot.save_png(shots_ / (std::to_string(step_count_ + 100).substr(1) + "-" + step + ".png"));
        return shot;
    }

    [[nodiscard]] std::string screenshot_list() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(shots_, ignored)) names.push_back(item.path().string());
        std::sort(names.begin(), names.end());
        std::string out;
        for (const std::string& name : names) out += "  " + name + "\n";
        return out;
    }

    // A click, then the pointer leaves the window so that nothing stays hovered. The window
    // reads the button once per frame and a frame under the sanitizers is slow, so the pointer
    // rests before the press and the press lasts long enough for a frame of its own.
    void click(int x, int y, int button = 1) {
        x_.move_mouse(x, y);
        XSession::pause(kRest);
        x_.run({"xdotool", "mousedown", std::to_string(button)});
        XSession::pause(kRest);
        x_.run({"xdotool", "mouseup", std::to_string(button)});
        XSession::pause(kRest);
        if (button == 1) park_pointer();
    }

    // A click on a button that opens a file dialog, and only one: a second click would wait in
    // the window's queue while the first dialog runs, and open another dialog once it closes.
    // GTK starts with the first dialog, which takes a while under the sanitizers.
    bool click_for_dialog(int x, int y) {
        click(x, y);
        return wait_for_dialog(std::chrono::seconds(60));
    }
    void type(const std::string& text) {
        x_.type(text);
        XSession::pause(std::chrono::milliseconds(150));
    }
    // Each chord held like a click, for the same reason (and shorter than a key repeat).
    void keys(const std::vector<std::string>& chords) {
        for (const std::string& chord : chords) {
            x_.run({"xdotool", "keydown", chord});
            XSession::pause(kRest);
            x_.run({"xdotool", "keyup", chord});
            XSession::pause(kRest);
        }
    }

    // Keys for the dialog, then a wait until it has drawn what they did. With `changes`,
    // the dialog must first look different (ctrl+L shows the location entry).
    bool dialog_keys(const std::string& step, const std::vector<std::string>& chords, bool changes) {
        const Screenshot before = x_.screenshot();
        keys(chords);
        return dialog_settled(step, changes ? &before : nullptr, false);
    }

    // Types a name into the dialog's focused entry, then waits until GTK has taken it: the text
    // is drawn and the accept button ("Open", "Save") enabled. GTK enables that button only once
    // the entry has not changed for a moment, and until then Return does nothing at all.
    bool type_into_dialog(const std::string& step, const std::string& text) {
        const Screenshot before = x_.screenshot();
        x_.type(text);
        return dialog_settled(step, &before, true);
    }

    // Presses the keys that confirm the dialog once, then waits for it to close.
    bool confirm_dialog(const std::vector<std::string>& keys_to_confirm) {
        keys(keys_to_confirm);
        return wait_for_no_dialog(std::chrono::seconds(30));
    }

    [[nodiscard]] std::string clipboard() const { return x_.run({"xclip", "-o", "-selection", "clipboard"}).out; }

    bool close_window() { return x_.close_window(window_) || fail("the close request was not sent"); }
    // The window leaves the screen as soon as it takes a close request, before it waits for
    // the jobs still running.
    bool wait_for_window_hidden(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::vector<WindowId> shown = windows();
            if (std::find(shown.begin(), shown.end(), window_) == shown.end()) return true;
            if (std::chrono::steady_clock::now() > until) return fail("the window stayed on the screen");
            XSession::pause(std::chrono::milliseconds(100));
        }
    }
    int wait_for_exit(std::chrono::milliseconds limit) { return app_ ? app_->wait_for_exit(limit) : -1; }

    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    static constexpr std::chrono::milliseconds kRest{200};

    bool fail(const std::string& what) {
        screenshot("failure");
        failure_ = what + "\n" + screenshot_list();
        return false;
    }

    [[nodiscard]] fs::path home() const { return scratch_.root() / "home"; }

    void park_pointer() const { x_.move_mouse(x_.width() - 10, x_.height() - 10); }

    // The file dialog: a dialog window of the program, mapped, holding the keyboard focus and
    // drawn to the end. There is no window manager, so keys go to the focused window wherever
    // the pointer is, and GTK fills a new dialog in over several frames after mapping it.
    bool wait_for_dialog(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::optional<WindowId> dialog;
        while (!(dialog = dialog_window())) {
            if (std::chrono::steady_clock::now() > until) return fail("no dialog opened");
            XSession::pause(std::chrono::milliseconds(100));
        }
        dialog_ = *dialog;
        if (!x_.focus(dialog_)) return fail("the dialog did not take the keyboard focus");
        return dialog_settled("dialog-open", nullptr, false);
    }

    bool wait_for_no_dialog(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (dialog_window()) {
            if (std::chrono::steady_clock::now() > until) return fail("the dialog stayed open");
            XSession::pause(std::chrono::milliseconds(100));
        }
        if (!x_.focus(window_)) return fail("the window did not take the keyboard focus back");
        park_pointer();
        return true;
    }

    // Waits until the dialog looks the same in two screenshots a moment apart, different from
    // `before` when one is given and, with `accepts`, with its accept button enabled; the last
    // look is kept as the step's screenshot.
    bool dialog_settled(const std::string& step, const Screenshot* before, bool accepts) {
        const std::optional<WindowGeometry> area = x_.window_geometry(dialog_);
        if (!area) return fail("the dialog went away during \"" + step + "\"");
        const auto same = [&](const Screenshot& a, const Screenshot& b) {
            return a.same_area(b, area->x, area->y, area->width, area->height);
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Screenshot last = x_.screenshot();
        for (;;) {
            XSession::pause(std::chrono::milliseconds(250));
            Screenshot shot = x_.screenshot();
            const bool settled = same(shot, last) && !(before && same(shot, *before)) &&
                                 (!accepts || accept_enabled(shot, *area));
            if (settled || std::chrono::steady_clock::now() > until) {
                screenshot(step);
                if (settled) return true;
                return fail(accepts && !accept_enabled(shot, *area)
                                ? "the dialog's accept button stayed disabled after \"" + step + "\""
                                : "the dialog did not settle after \"" + step + "\"");
            }
            last = std::move(shot);
        }
    }

    // The accept button is the last one of the dialog's bottom row; its label is drawn dark when
    // the button is enabled and light grey when not (Adwaita: 0x2E3436 and 0x929595).
    static bool accept_enabled(const Screenshot& shot, const WindowGeometry& dialog) {
        constexpr int kWidth = 90, kHeight = 40;
        for (int y = dialog.y + dialog.height - kHeight; y < dialog.y + dialog.height; ++y) {
            for (int x = dialog.x + dialog.width - kWidth; x < dialog.x + dialog.width; ++x) {
                const std::uint32_t c = shot.pixel(x, y);
                if (red(c) < 100 && green(c) < 100 && blue(c) < 100) return true;
            }
        }
        return false;
    }

    // The program's mapped dialog window, if one is open (its completion pop-ups are not dialogs).
    [[nodiscard]] std::optional<WindowId> dialog_window() const {
        for (WindowId w : windows()) {
            if (w != window_ && x_.window_property(w, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
                                    std::string::npos) {
                return w;
            }
        }
        return std::nullopt;
    }

    // The program's mapped top-level windows.
    [[nodiscard]] std::vector<WindowId> windows() const {
        std::vector<WindowId> found;
        if (!app_) return found;
        std::stringstream out(x_.run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_->pid())}).out);
        for (std::string line; std::getline(out, line);) {
            if (!line.empty()) found.push_back(std::stoul(line));
        }
        return found;
    }

    ScratchDir scratch_;
    XSession x_;
    fs::path shots_;
    std::optional<WindowProcess> app_;
    WindowId window_ = 0;
    WindowId dialog_ = 0;
    std::string last_step_;
    int step_count_ = 0;
    std::string failure_;
};

// An accent fill, full or faded by the disabled state; never a blue button or a field.
bool accent_like(std::uint32_t c) { return green(c) > 100 && green(c) > red(c) * 18 / 10 && blue(c) < green(c); }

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
        } else if (shot.pixel(kNarrowProbe, run.mid()) == kPanelFill) {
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
        driver_.emplace();
        ASSERT_TRUE(driver_->ok());
        work_ = driver_->scratch().work();
        sample_ = work_ / "sample.erp";
        ASSERT_EQ(run_program(VANTRELL_SAMPLE_TOOL, {sample_.string()}, driver_->scratch().tmp(), work_).exit_code, 0);
    }

    void TearDown() override { driver_.reset(); }

    void launch(const std::string& shim = "", const std::vector<std::string>& shim_env = {}) {
        ASSERT_TRUE(driver_->launch(work_, shim, shim_env)) << driver_->failure();
        // The baseline look of an enabled, unhovered button: "Choose ERP file…" at start.
        const Screenshot& start = wait_for("window-open", [](const Screenshot& s) { return read_steps(s).has_value(); });
        ASSERT_TRUE(read_steps(start));
        enabled_button_ = read_steps(start)->choose.colour;
    }

    // Takes screenshots until `ready` holds or `limit` has passed.
    std::optional<Screenshot> poll_for(const std::string& step, const std::function<bool(const Screenshot&)>& ready,
                                       std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Screenshot shot = driver_->screenshot(step);
            if (ready(shot)) return shot;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            XSession::pause(150ms);
        }
    }

    // The same, failing the test (with every screenshot listed) when the step does not happen.
    Screenshot wait_for(const std::string& step, const std::function<bool(const Screenshot&)>& ready,
                        std::chrono::milliseconds limit = 30s) {
        if (std::optional<Screenshot> shot = poll_for(step, ready, limit)) return *shot;
        ADD_FAILURE() << "Step \"" << step << "\" did not happen. Screenshots:\n" << driver_->screenshot_list();
        // The rest of the road depends on this step.
        throw std::runtime_error("step \"" + step + "\" failed");
    }

    // Clicks until the click shows: a click that lands in a slow frame can be missed.
    Screenshot click_until(const std::string& step, int x, const std::function<int()>& y,
                           const std::function<bool(const Screenshot&)>& shown) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            driver_->click(x, y());
            if (std::optional<Screenshot> shot = poll_for(step, shown, 5s)) return *shot;
        }
        driver_->click(x, y());
        return wait_for(step, shown);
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
    // The window draws the chosen input a while after the dialog has gone (under the sanitizers
    // and a loaded machine, seconds): until then the screen still shows the old layout, where
    // the rule fields sit one line higher than they will, and clicks aimed from it miss them.
    // The input's name and path below "Choose ERP file…" push the source field down.
    void choose_input(const fs::path& archive) {
        const StepsLayout steps = steps_now("before-open");
        ASSERT_TRUE(driver_->click_for_dialog(80, steps.choose.mid())) << driver_->failure();
        ASSERT_TRUE(driver_->dialog_keys("location-entry", {"ctrl+l"}, true)) << driver_->failure();
        ASSERT_TRUE(driver_->type_into_dialog("location-typed", archive.string())) << driver_->failure();
        ASSERT_TRUE(driver_->confirm_dialog({"Delete", "Return"})) << driver_->failure();
        ASSERT_FALSE(steps.sources.empty());
        wait_for("input-shown", [&](const Screenshot& s) {
            auto now = read_steps(s);
            return now && !now->sources.empty() && now->sources[0].y0 > steps.sources[0].y0;
        });
    }

    // The save dialogs: the name field holds the suggested name, selected; a full path replaces it.
    void save_through_dialog(int x, int y, const fs::path& destination) {
        ASSERT_TRUE(driver_->click_for_dialog(x, y)) << driver_->failure();
        ASSERT_TRUE(driver_->dialog_keys("name-selected", {"ctrl+a"}, false)) << driver_->failure();
        ASSERT_TRUE(driver_->type_into_dialog("name-typed", destination.string())) << driver_->failure();
        ASSERT_TRUE(driver_->confirm_dialog({"Return"})) << driver_->failure();
    }

    void enter_rules(const std::string& source, const std::string& target) {
        const StepsLayout steps = steps_now("before-rules");
        ASSERT_EQ(steps.sources.size(), 1u);
        driver_->click(100, steps.sources[0].mid());
        driver_->type(source);
        driver_->click(100, steps.target.mid());
        driver_->type(target);
    }

    Screenshot wait_until_idle(const std::string& step, std::chrono::milliseconds limit = 60s) {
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

    std::optional<WindowDriver> driver_;
    fs::path work_;
    fs::path sample_;
    std::uint32_t enabled_button_ = 0;
};

// The whole road of a user who never opens a terminal, checked against the command line.
TEST_F(DesktopWindowTest, ConvertSaveExportFilterAndARefusedSecondSave) {
    const fs::path cli = work_ / "cli";
    fs::create_directories(cli);
    const RunResult reference = run_program(VANTRELL_BINARY,
                                            {"convert", sample_.string(), "--from", "hero_car", "--to", "villain_car",
                                             "-o", (cli / "renamed.erp").string(), "--log-json",
                                             (cli / "log.json").string(), "--log-txt", (cli / "log.txt").string()},
                                            driver_->scratch().tmp(), work_);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;

    launch();
    ASSERT_NO_FATAL_FAILURE(choose_input(sample_));
    ASSERT_NO_FATAL_FAILURE(enter_rules("hero_car", "villain_car"));
    {
        const StepsLayout steps = steps_now("rules-entered");
        EXPECT_EQ(steps.convert.colour, kAccent);  // enabled now that there is an input
        EXPECT_FALSE(save_enabled(steps));
    }
    // The sample converts in a moment: busy or already verified shows that Convert was taken.
    click_until("converting", 150, [&] { return steps_now("convert").convert.mid(); }, [&](const Screenshot& s) {
        auto steps = read_steps(s);
        return steps && (!idle(*steps) || save_enabled(*steps));
    });
    wait_for("verified", [&](const Screenshot& s) {
        auto steps = read_steps(s);
        return steps && idle(*steps) && save_enabled(*steps);
    });

    // Save under a new name: the same bytes the command line writes.
    const fs::path saved = work_ / "saved.erp";
    ASSERT_NO_FATAL_FAILURE(save_through_dialog(150, steps_now("before-save").save.value_or(Span{}).mid(), saved));
    wait_for("saved", [&](const Screenshot& s) {
        auto steps = read_steps(s);
        return fs::exists(saved) && steps && idle(*steps) && save_enabled(*steps);
    });
    EXPECT_EQ(read_text(saved), read_text(cli / "renamed.erp"));
    const RunResult inspected = run_program(VANTRELL_BINARY, {"inspect", saved.string()}, driver_->scratch().tmp(), work_);
    EXPECT_EQ(inspected.exit_code, 0) << inspected.err;

    // Both exports hold what the command line's logs hold, but for the run's own details.
    for (const bool json : {true, false}) {
        const fs::path exported = work_ / (json ? "window-log.json" : "window-log.txt");
        const Screenshot& before = wait_until_idle(json ? "before-export-json" : "before-export-txt");
        const Span button = export_json_button(before);
        // "Export TXT" sits left of "Export JSON": find its right edge across the gap.
        const int json_left = widget_left_edge(before, kExportColumn, button.mid());
        const int txt_right = next_filled_left(before, json_left - 1, button.mid());
        ASSERT_NO_FATAL_FAILURE(save_through_dialog(json ? kExportColumn : txt_right - 20, button.mid(), exported));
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
        ASSERT_NO_FATAL_FAILURE(save_through_dialog(150, read_steps(before)->save.value_or(Span{}).mid(), saved));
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
    const Screenshot& unfiltered = driver_->screenshot("filter-field");
    const Span filter_field = solid_runs(unfiltered, kFilterColumn, 100, kWindowHeight - 4).front();
    driver_->click(kFilterColumn, filter_field.mid());
    driver_->type("rename");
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
    driver_->click(kCentralLeft + 100, bands[1].mid(), 3);
    XSession::pause(300ms);
    driver_->screenshot("row-menu");
    driver_->click(kCentralLeft + 100 + 40, bands[1].mid() + 24);
    EXPECT_EQ(driver_->clipboard(), matching[1]);

    driver_->click(kFilterColumn, filter_field.mid());
    driver_->keys({"ctrl+a", "BackSpace"});
    wait_for("filter-cleared", [&](const Screenshot& s) { return log_rows(s) == all_rows; });
    driver_->screenshot("final");

    ASSERT_TRUE(driver_->close_window()) << driver_->failure();
    EXPECT_EQ(driver_->wait_for_exit(30s), 0);
    EXPECT_TRUE(driver_->scratch().leftovers().empty());
}

// A conversion held while the test interrupts it: the program preloads a shim that makes every
// read of a file wait while the gate file exists. The archive is one resource whose fragments all
// inflate to 512 MiB, yet it converts in a second or two; without the gate the conversion could
// end before a click on Cancel or the close request lands.
class LongConversionTest : public DesktopWindowTest {
protected:
    void SetUp() override {
        DesktopWindowTest::SetUp();
        crafted_ = work_ / "crafted.erp";
        gate_ = work_ / "gate";
        ASSERT_EQ(run_program(VANTRELL_BENCH_TOOL, {"--crafted", crafted_.string()}, driver_->scratch().tmp(), work_)
                      .exit_code,
                  0);
        ASSERT_NO_FATAL_FAILURE(launch(VANTRELL_GATE_SHIM, {"VANTRELL_SHIM_GATE=" + gate_.string()}));
        ASSERT_NO_FATAL_FAILURE(choose_input(crafted_));
        ASSERT_NO_FATAL_FAILURE(enter_rules("harbor_district", "canyon"));
        std::ofstream(gate_).put('\n');
        // Running: the job area shows Cancel below Convert.
        click_until("converting", 150, [&] { return steps_now("rules-entered").convert.mid(); },
                    [&](const Screenshot& s) {
                        auto steps = read_steps(s);
                        return steps && !idle(*steps) && steps->cancel;
                    });
    }

    void TearDown() override {
        open_gate();
        DesktopWindowTest::TearDown();
    }

    void open_gate() {
        std::error_code ignored;
        fs::remove(gate_, ignored);
    }

    fs::path crafted_;
    fs::path gate_;
};

TEST_F(LongConversionTest, CancelEndsTheConversionWithoutAResult) {
    // The conversion waits at the gate, so the click lands while it runs; Cancel stays until
    // the engine, let through, stops at its next check of the flag.
    const std::optional<Span> cancel = steps_now("before-cancel").cancel;
    ASSERT_TRUE(cancel);
    driver_->click(kLeftColumn + 20, cancel->mid());
    open_gate();
    const Screenshot& cancelled = wait_until_idle("cancelled");
    const StepsLayout after = read_steps(cancelled).value_or(StepsLayout{});
    EXPECT_TRUE(error_shown(cancelled, export_json_button(cancelled)));
    EXPECT_FALSE(save_enabled(after));
    EXPECT_TRUE(driver_->scratch().leftovers().empty());
    ASSERT_TRUE(driver_->close_window()) << driver_->failure();
    EXPECT_EQ(driver_->wait_for_exit(30s), 0);
}

TEST_F(LongConversionTest, ClosingTheWindowStopsTheConversionAndLeavesNothingBehind) {
    ASSERT_TRUE(driver_->close_window()) << driver_->failure();
    ASSERT_TRUE(driver_->wait_for_window_hidden(30s)) << driver_->failure();
    open_gate();
    EXPECT_EQ(driver_->wait_for_exit(60s), 0);
    EXPECT_TRUE(driver_->scratch().leftovers().empty());
}

}  // namespace
}  // namespace vantrell::test
