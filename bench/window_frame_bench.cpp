// Whole frames of the real window (logic, layout, drawing, swap) with a 200,000-line log
// loaded. Needs a display: bench/window_bench.sh runs it on a private Xvfb.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cstdio>
#include <string>

#include "app/shell.hpp"

namespace {

void BM_WindowFrame(benchmark::State& state) {
    vantrell::WindowOptions options;
    options.title = "frame benchmark";
    options.width = 1240.0f;
    options.height = 840.0f;
    options.min_width = 920.0f;
    options.min_height = 600.0f;
    auto window = vantrell::DesktopWindow::open("frame benchmark", options);
    if (!window) {
        state.SkipWithError(window.error().text().c_str());
        return;
    }
    std::unique_ptr<vantrell::App> app = vantrell::create_app((*window)->creation_context());
    for (std::size_t i = 0; i < 200'000; ++i) {
        app->log_lines.push_back("RENAME " + std::to_string(i) + " track/harbor24_" + std::to_string(i) +
                                 ".mesh -> track/canyon_" + std::to_string(i) + ".mesh");
    }
    app->apply_filter();
    for (int i = 0; i < 3; ++i) (*window)->draw_frame(*app);  // the layout settles
    for (auto _ : state) (*window)->draw_frame(*app);
    state.counters["lines"] = static_cast<double>(app->visible_rows.size());
    vantrell::drop_app(std::move(app));
}

BENCHMARK(BM_WindowFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

VANTRELL_BENCHMARK_MAIN();
