// Source search against glibc memmem on the same data, and replacement on a text with no match.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cstring>
#include <random>
#include <string>

#include "base/utf8.hpp"
#include "rules/rules.hpp"

namespace {

using vantrell::Rules;

// 256 MiB of incompressible bytes, built once.
const std::string& noise() {
    // 256 << 20 is 268,435,456 bytes, a multiple of 8, so filling 8 bytes per step from the fixed
    // seed 42 covers every byte.
    static const std::string data = [] {
        std::string s(256u << 20, '\0');
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(s.data() + i, &v, 8);
        }
        return s;
    }();
    return data;
}

const Rules& four_sources(bool ignore_case) {
    // Both sets hold the same four sources and replacement and differ only in the ignore-case
    // flag.
    static const Rules cs{{"harbor", "Lighthouse", "dock_07", "Warehouse_12"}, "port", false};
    static const Rules ci{{"harbor", "Lighthouse", "dock_07", "Warehouse_12"}, "port", true};
    return ignore_case ? ci : cs;
}

void BM_MemmemOneSource(benchmark::State& state) {
    const std::string& data = noise();
    // sizeof counts the terminating NUL, hence the minus one: the needle is 10 bytes.
    const char needle[] = "Lighthouse";
    for (auto _ : state) {
        const void* hit = memmem(data.data(), data.size(), needle, sizeof needle - 1);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MemmemOneSource)->Unit(benchmark::kMillisecond);

void BM_ContainsFourSources(benchmark::State& state) {
    const std::string& data = noise();
    // Argument 0 selects the case-sensitive set, 1 the ignore-case set.
    const Rules& rules = four_sources(state.range(0) != 0);
    for (auto _ : state) {
        // In random bytes a match of any source is very unlikely, so the search most likely scans
        // the whole buffer.
        const bool found = rules.contains_any_source(vantrell::as_bytes(data));
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel(state.range(0) ? "ignore case" : "case-sensitive");
}
BENCHMARK(BM_ContainsFourSources)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 1 MiB of resource paths in which no source occurs.
const std::string& path_text() {
    static const std::string text = [] {
        // No word, alone or joined to its neighbours, spells any of the four sources, even
        // ignoring case.
        const char* words[] = {"models", "terrain", "mesh", "road_", "tree", "Bridge", "LOD0", ".mdl", "/", "_01"};
        std::mt19937 rng(7);
        std::string s;
        while (s.size() < (1u << 20)) s += words[rng() % 10];
        // The last word appended usually overshoots, so the text is cut back to exactly 1 MiB.
        s.resize(1u << 20);
        return s;
    }();
    return text;
}

void BM_ApplyNoMatch(benchmark::State& state) {
    const std::string& text = path_text();
    const Rules& rules = four_sources(state.range(0) != 0);
    for (auto _ : state) {
        // apply builds a new string every iteration, so the allocation and copy are part of the
        // time measured.
        std::string out = rules.apply(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) ? "ignore case" : "case-sensitive");
}
// No Unit call, so results print in the library's default nanoseconds.
BENCHMARK(BM_ApplyNoMatch)->Arg(0)->Arg(1);

}  // namespace

// Expands to the shared main from bench_main.hpp.
VANTRELL_BENCHMARK_MAIN();
