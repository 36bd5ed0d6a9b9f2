// The real window on a private X server: it opens with its title, size, icon, panel fills and
// title bar, closes cleanly when asked, and without a display fails with the toolkit's text. The
// command line never needs the window system.

#include "app/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "app/jobs.hpp"
#include "support/archive_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"
#include "support/x_session.hpp"

namespace vantrell::test {
namespace {

constexpr const char* kTitle = "Vantrell by Dravik (0.1.0)";
constexpr std::uint32_t kPanelFill = 0x111720;
constexpr std::uint32_t kAccent = 0x4ADBBA;

// Where the title row's accent run ("Van" in 28-point type) lies at scale 1.
constexpr int kNameX = 45, kNameY = 5, kNameW = 80, kNameH = 55;

std::size_t accent_in_title_row(const Screenshot& shot) { return shot.count(kAccent, kNameX, kNameY, kNameW, kNameH); }

TEST(Window, OpensStyledAndClosesCleanly) {
    XSession x;
    ASSERT_TRUE(x.ok());
    ScratchDir scratch;
    WindowProcess app(x, VANTRELL_BINARY, {}, scratch.tmp(), scratch.work(), scratch.root(),
                      sanitizer_window_environment());

    const auto window = x.wait_for_window(kTitle, std::chrono::seconds(60));
    ASSERT_TRUE(window) << app.err();
    EXPECT_EQ(x.window_name(*window), kTitle);
    const auto geometry = x.window_geometry(*window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1240);
    EXPECT_EQ(geometry->height, 840);
    EXPECT_EQ(x.window_property(*window, "WM_CLASS"), "WM_CLASS = \"Vantrell by Dravik\", \"Vantrell by Dravik\"\n");
    EXPECT_EQ(x.window_property(*window, "_NET_WM_ICON", "32c").rfind("_NET_WM_ICON = 256, 256, ", 0), 0u)
        << "the window has the 256 by 256 icon";

    const Screenshot shot = x.screenshot_when([](const Screenshot& s) { return accent_in_title_row(s) > 20; },
                                              std::chrono::seconds(60));
    ASSERT_FALSE(shot.empty());
    EXPECT_GT(accent_in_title_row(shot), 20u) << "the first run of the name is in the accent colour";
    // The window sits at the origin: no window manager moves it.
    const int gx = geometry->x, gy = geometry->y;
    // Top panel: the empty stretch between the byline and the caption.
    EXPECT_GT(shot.share(kPanelFill, gx + 300, gy + 2, 600, 40), 0.9);
    // Left and central panels, below the top panel: mostly fill around their contents.
    EXPECT_GT(shot.share(kPanelFill, gx + 10, gy + 120, 290, 700), 0.4);
    EXPECT_GT(shot.share(kPanelFill, gx + 330, gy + 120, 900, 700), 0.4);
    // The three are separate panels: a separator line between top and below, and left and centre.
    EXPECT_LT(shot.share(kPanelFill, gx + 310, gy + 120, 12, 700), 0.95);

    ASSERT_TRUE(x.close_window(*window));
    EXPECT_EQ(app.wait_for_exit(std::chrono::seconds(60)), 0) << app.err();
    EXPECT_EQ(app.err(), "");
    EXPECT_EQ(scratch.leftovers(), std::vector<std::string>{});
}

// The window process handles interrupts as the command line does (registered temporary files
// are removed) and so ends by an exit of its own, 128 + the signal number.
TEST(Window, InterruptsEndTheProcessThroughTheCleanupHandler) {
    XSession x;
    ASSERT_TRUE(x.ok());
    for (const int signo : {SIGINT, SIGTERM}) {
        ScratchDir scratch;
        WindowProcess app(x, VANTRELL_BINARY, {}, scratch.tmp(), scratch.work(), scratch.root(),
                          sanitizer_window_environment());
        ASSERT_TRUE(x.wait_for_window(kTitle, std::chrono::seconds(60))) << app.err();
        app.send_signal(signo);
        EXPECT_EQ(app.wait_for_exit(std::chrono::seconds(60)), 128 + signo);
        EXPECT_FALSE(app.killed_by_signal()) << "signal " << signo;
        EXPECT_EQ(scratch.leftovers(), std::vector<std::string>{});
    }
}

// The toolkit's text says what failed; the program adds no context of its own to it.
TEST(Window, WithoutADisplayFailsWithTheToolkitsTextAlone) {
    ScratchDir scratch;
    std::vector<std::string> env = child_environment("", {"TMPDIR=" + scratch.tmp().string()});
    std::erase_if(env, [](const std::string& e) { return e.rfind("WAYLAND_DISPLAY=", 0) == 0; });
    const RunResult r = run_with_environment({VANTRELL_BINARY}, env, scratch.work());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "X11: The DISPLAY environment variable is missing\n");
    EXPECT_EQ(scratch.leftovers(), std::vector<std::string>{});
}

TEST(Window, InspectNeedsNoDisplay) {
    ScratchDir scratch;
    ArchiveSpec spec;
    spec.entries.push_back(entry("car_a", "OpaqueRes", 1, {fragment("DATA", "bytes")}));
    write_file(scratch.work() / "in.erp", build_archive(spec).bytes);
    const RunResult r = run_with_environment({VANTRELL_BINARY, "inspect", "in.erp"},
                                             child_environment("", {"TMPDIR=" + scratch.tmp().string()}),
                                             scratch.work());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("car_a"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

using CloseDuringJob = ConversionTest;

// A conversion still running when the window closes is cancelled and waited for: its temporary
// archive is gone before the process could end.
TEST_F(CloseDuringJob, CancelsTheConversionAndWaitsForIt) {
    ArchiveSpec spec;
    spec.entries.push_back(entry("car_a", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://car_a/body"))}));
    const std::filesystem::path input = write_input(build_archive(spec).bytes);

    App app;
    auto [sender, receiver] = make_channel<WorkerMessage>();
    app.worker_rx.emplace(std::move(receiver));
    std::promise<void> archive_written;
    std::future<void> written = archive_written.get_future();
    auto progress = app.progress;
    start_detached_job([&, input, progress, sender = std::move(sender)]() mutable {
        EngineHooks hooks;
        // Holds the conversion with its temporary archive on disk until the window closes.
        hooks.before_verify = [&](const TempFile&) {
            archive_written.set_value();
            while (!progress->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        auto outcome = convert_archive(input, make_rules({"car_a"}, "car_b"), *progress, std::nullopt, hooks);
        (void)sender.send(outcome ? WorkerMessage{WorkerMessage::Conversion{std::make_unique<ConversionOutcome>(
                                        std::move(*outcome))}}
                                  : WorkerMessage{WorkerMessage::Conversion{outcome.error().text()}});
    });
    EXPECT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(leftovers().size(), 1u) << "the conversion's temporary archive";

    stop_jobs_for_close(app);
    EXPECT_TRUE(app.progress->cancelled());
    EXPECT_TRUE(leftovers().empty());
    auto polled = app.worker_rx->try_receive();
    auto* message = std::get_if<WorkerMessage>(&polled);
    ASSERT_TRUE(message);
    EXPECT_EQ(std::get<std::string>(std::get<WorkerMessage::Conversion>(message->kind).result), "Conversion cancelled.");
}

}  // namespace
}  // namespace vantrell::test
