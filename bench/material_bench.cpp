// rewrite_material over materials of 10,000 parameters, both versions, where every name and
// URI is renamed (the worst case: each string records a change and moves everything after it).

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>

#include "payload/material/material.hpp"
#include "support/material_builder.hpp"

namespace vantrell {
namespace {

const Rules kRules{{"level01"}, "level01_remastered", false};

// A third each of value parameters, texture URIs and, per version, kind 3 URIs (version 1) or
// heap URIs (version 2).
ByteVec large_material(std::uint32_t version) {
    test::MaterialSpec spec;
    spec.shader = "eaid://shaders/level01/surface";
    for (std::size_t i = 0; i < 10'000; ++i) {
        const std::string n = std::to_string(i);
        spec.names.push_back("level01_param_" + n);
        test::MaterialParam p{.kind = 1, .name = i, .value_offset = static_cast<std::uint32_t>(16 * (i % 64)),
                              .value_size = 16};
        if (i % 3 != 0) {
            spec.uris.push_back("eaid://textures/level01/surface_" + n + ".tex");
            p.uri = spec.uris.size() - 1;
            if (i % 3 == 1) {
                p.kind = 2;
            } else if (version == 2) {
                p.sub_kind = 3;
            } else {
                p.kind = 3;
            }
        }
        spec.params.push_back(p);
    }
    spec.values.assign(16 * 64, 0x3C);
    return test::build_material(spec, version);
}

void BM_Material(benchmark::State& state) {
    const auto version = static_cast<std::uint32_t>(state.range(0));
    const ByteVec payload = large_material(version);
    for (auto _ : state) {
        AdapterContext ctx(kRules);
        auto out = rewrite_material(payload, version, ctx);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_Material)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrell

VANTRELL_BENCHMARK_MAIN();
