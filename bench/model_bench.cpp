// Throughput of the model adapter on a model and a proxy with 10,000 nodes, every node name and
// mesh URI renamed (the worst case: each records a change and moves every name behind it).

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>

#include "payload/geometry/model.hpp"
#include "support/model_builder.hpp"

namespace vantrell {
namespace {

const Rules kRules{{"level01"}, "level01_remastered", false};

void run_model(benchmark::State& state, bool proxy) {
    test::ModelSpec spec;
    spec.proxy = proxy;
    spec.lod_count = proxy ? 0 : 4;
    for (std::size_t i = 0; i < 10'000; ++i) {
        spec.names.push_back("level01/rig/node_" + std::to_string(i));
        spec.nodes.push_back({i, i == 0 ? test::kNoParentNode : static_cast<std::uint32_t>((i - 1) / 2)});
        if (i % 10 == 0) spec.bones.push_back(static_cast<std::uint16_t>(i));
    }
    if (!proxy) {
        for (std::size_t i = 0; i < 64; ++i) spec.mesh_uris.push_back("eaid://meshes/level01/part_" + std::to_string(i));
    }
    const ByteVec payload = test::build_model(spec);

    for (auto _ : state) {
        AdapterContext ctx(kRules);
        auto out = rewrite_model(payload, proxy, ctx);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_Model(benchmark::State& state) { run_model(state, false); }
void BM_ModelProxy(benchmark::State& state) { run_model(state, true); }

BENCHMARK(BM_Model)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelProxy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrell

VANTRELL_BENCHMARK_MAIN();
