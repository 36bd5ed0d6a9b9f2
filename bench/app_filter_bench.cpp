// The log filter over a 200,000-line log: what one keystroke in the filter field costs.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>
#include <vector>

#include "app/app.hpp"

namespace {

// Lines shaped like the conversion log's. With `unicode`, half of them hold identifiers with
// accents and Greek (the slow path through ICU); without, every line is ASCII.
std::vector<std::string> log_of(std::size_t count, bool unicode) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (unicode ? i % 4 : i % 2) {
            case 0: lines.push_back("RENAME " + n + " track/harbor24_" + n + ".mesh -> track/canyon_" + n + ".mesh"); break;
            case 1: lines.push_back("  fragment " + n + " GfxMeshRes: 3 strings changed, 812 -> 806 bytes"); break;
            case 2: lines.push_back("RENAME " + n + " Café_Χάρβορ_" + n + " -> Café_Κάνυον_" + n); break;
            default: lines.push_back("BLOCKED " + n + " ΟΔΟΣ_" + n + ": Source text remains outside parsed fields"); break;
        }
    }
    return lines;
}

void apply_filter(benchmark::State& state, const char* filter, bool unicode = true) {
    vantrell::App app;
    app.log_lines = log_of(200'000, unicode);
    app.filter = filter;
    for (auto _ : state) {
        app.apply_filter();
        benchmark::DoNotOptimize(app.visible_rows.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(app.log_lines.size()));
    state.counters["matches"] = static_cast<double>(app.visible_rows.size());
}

void BM_FilterEmpty(benchmark::State& state) { apply_filter(state, ""); }
void BM_FilterAscii(benchmark::State& state) { apply_filter(state, "Canyon_19"); }
void BM_FilterUnicode(benchmark::State& state) { apply_filter(state, "ΚΆΝΥΟΝ"); }
void BM_FilterAsciiLog(benchmark::State& state) { apply_filter(state, "Canyon_19", false); }

BENCHMARK(BM_FilterEmpty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterUnicode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterAsciiLog)->Unit(benchmark::kMillisecond);

}  // namespace

VANTRELL_BENCHMARK_MAIN();
