// Whole frames of the real window while it has work in hand: typing into the filter of a
// 200,000-line log (every frame filters again), and a conversion of a large archive running in
// the background (the UI thread must never wait for it). Needs a display: bench/window_bench.sh
// runs it on a private Xvfb, with VANTRELL_BENCH_ARCHIVE naming the archive to convert.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/jobs.hpp"
#include "app/shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct OpenWindow {
    std::unique_ptr<vantrell::DesktopWindow> window;
    std::unique_ptr<vantrell::App> app;
};

std::optional<OpenWindow> open_window(benchmark::State& state) {
    vantrell::WindowOptions options;
    options.title = "busy frame benchmark";
    options.width = 1240.0f;
    options.height = 840.0f;
    auto window = vantrell::DesktopWindow::open("busy frame benchmark", options);
    if (!window) {
        state.SkipWithError(window.error().text().c_str());
        return std::nullopt;
    }
    OpenWindow open{std::move(*window), nullptr};
    open.app = vantrell::create_app(open.window->creation_context());
    return open;
}

// One keystroke per frame: the filter grows from "c" to "canyon_1999" and starts again, so
// every frame filters the whole log before it lays out the rows that match.
void BM_FrameWhileFiltering(benchmark::State& state) {
    auto open = open_window(state);
    if (!open) return;
    vantrell::App& app = *open->app;
    for (std::size_t i = 0; i < 200'000; ++i) {
        app.log_lines.push_back("RENAME [GfxMeshRes] track/harbor24_" + std::to_string(i) + " -> track/canyon_" +
                                std::to_string(i));
    }
    const std::string typed = "canyon_1999";
    std::size_t length = 0;
    for (auto _ : state) {
        length = length % typed.size() + 1;
        app.filter = typed.substr(0, length);
        app.apply_filter();
        open->window->draw_frame(app);
    }
    state.counters["lines"] = static_cast<double>(app.log_lines.size());
    vantrell::drop_app(std::move(open->app));
}
BENCHMARK(BM_FrameWhileFiltering)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Frames drawn back to back from the Convert click until the result is on screen; the
// counters give the frame times while the conversion runs, the slowest one included, and the
// frame that takes the result in.
void BM_FramesDuringConversion(benchmark::State& state) {
    const char* archive = std::getenv("VANTRELL_BENCH_ARCHIVE");
    if (!archive) {
        state.SkipWithError("set VANTRELL_BENCH_ARCHIVE to an archive to convert");
        return;
    }
    auto open = open_window(state);
    if (!open) return;
    vantrell::App& app = *open->app;
    // The window outlives the job: the benchmark waits for its message.
    std::shared_ptr<vantrell::WindowContext> ctx(&open->window->creation_context().window,
                                                 [](vantrell::WindowContext*) {});
    std::vector<double> frame_ms;
    double result_frame_ms = 0;  // the frame that takes the message in and builds the log
    double conversion_s = 0;
    for (auto _ : state) {
        // What the Convert click does.
        app.discard_result();
        app.progress = std::make_shared<vantrell::Progress>();
        auto [sender, receiver] = vantrell::make_channel<vantrell::WorkerMessage>();
        app.worker_rx = std::move(receiver);
        const auto start = Clock::now();
        vantrell::start_conversion_job(vantrell::ConversionJob{
            archive, vantrell::Rules{{"harbor_district"}, "canyon_quarter", false}, app.progress, std::move(sender), ctx,
            {}});
        while (app.busy()) {
            const auto frame_start = Clock::now();
            open->window->draw_frame(app);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count();
            if (app.busy()) {
                frame_ms.push_back(ms);
            } else {
                result_frame_ms = ms;
            }
        }
        conversion_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (app.error) state.SkipWithError(app.error->c_str());
    }
    std::sort(frame_ms.begin(), frame_ms.end());
    if (!frame_ms.empty()) {
        double sum = 0;
        for (double ms : frame_ms) sum += ms;
        state.counters["frames"] = static_cast<double>(frame_ms.size());
        state.counters["mean_ms"] = sum / static_cast<double>(frame_ms.size());
        state.counters["p99_ms"] = frame_ms[frame_ms.size() * 99 / 100];
        state.counters["max_ms"] = frame_ms.back();
    }
    state.counters["result_ms"] = result_frame_ms;
    state.counters["conversion_s"] = conversion_s;
    vantrell::drop_app(std::move(open->app));
}
BENCHMARK(BM_FramesDuringConversion)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

VANTRELL_BENCHMARK_MAIN();
