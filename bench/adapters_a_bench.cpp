// Throughput of the Terrain, EMB and PVS adapters on large payloads where every string is
// renamed (the worst case: each one records a change and moves everything after it).

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>
#include <vector>

#include "payload/emb.hpp"
#include "payload/pvs.hpp"
#include "payload/terrain.hpp"
#include "support/emb_builder.hpp"
#include "support/pvs_builder.hpp"
#include "support/terrain_builder.hpp"

namespace vantrell {
namespace {

// The third argument is the ignore-case flag, as rules_bench.cpp's labels show. Every string built
// below contains "level01", so each one matches and grows by the 11 bytes of "_remastered".
const Rules kRules{{"level01"}, "level01_remastered", false};

// Appends the decimal index, e.g. numbered("tile_", 42) gives "tile_42", so every generated string
// is distinct.
std::string numbered(std::string_view prefix, std::size_t i) { return std::string(prefix) + std::to_string(i); }

template <class Adapter>
void run_adapter(benchmark::State& state, const ByteVec& payload, Adapter adapter) {
    for (auto _ : state) {
        // A fresh context per iteration means each run starts from kRules alone, with no changes
        // carried over from the last one.
        AdapterContext ctx(kRules);
        auto out = adapter(payload, ctx);
        // On failure the run stops at once and SetBytesProcessed below is skipped.
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    // Counts input bytes only; the renamed output is larger.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_Terrain(benchmark::State& state) {
    std::vector<std::string> uris;
    for (std::size_t i = 0; i < 50'000; ++i) uris.push_back(numbered("eaid://terrain/level01/tile_", i));
    const ByteVec payload = test::terrain_payload(std::move(uris)).build();
    run_adapter(state, payload, rewrite_terrain);
}

void BM_Emb(benchmark::State& state) {
    test::EmbPayload emb;
    for (std::size_t i = 0; i < 1'000; ++i) emb.targets.push_back(numbered("shaders/level01/surface_", i));
    // The second field cycles over 0 to 999, the same range as the 1,000 targets, so each value
    // repeats 100 times.
    for (std::size_t i = 0; i < 100'000; ++i) emb.bindings.push_back({numbered("level01/binding_", i), i % 1'000});
    const ByteVec payload = emb.build();
    run_adapter(state, payload, rewrite_emb);
}

void BM_Pvs(benchmark::State& state) {
    std::vector<test::PvsRecord> records;
    for (std::size_t i = 0; i < 100'000; ++i) {
        // The flag alternates: true for even indices, false for odd.
        records.push_back(test::pvs_record(numbered("level01/object_", i), i % 2 == 0));
    }
    const ByteVec payload = test::build_pvs(records);
    run_adapter(state, payload, rewrite_pvs);
}

BENCHMARK(BM_Terrain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Emb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pvs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrell

VANTRELL_BENCHMARK_MAIN();
