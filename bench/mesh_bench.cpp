// Throughput of the mesh adapter on a mesh with 10,000 URIs in each pool, every one renamed (the
// worst case: each records a change and moves the pools behind it, the tail and its words).
// Each iteration allocates ~9 MB, mostly change records; the program's allocator settings keep
// that memory for reuse, as they do in a conversion.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>

#include "payload/geometry/mesh.hpp"
#include "support/mesh_builder.hpp"

namespace vantrell {
namespace {

const Rules kRules{{"level01"}, "level01_remastered", false};

void run_mesh(benchmark::State& state, std::uint32_t version) {
    test::MeshSpec spec;
    spec.version = version;
    for (std::size_t i = 0; i < 10'000; ++i) {
        const std::string n = std::to_string(i);
        spec.vertex_uris.push_back("eaid://meshes/level01/crate_" + n + "/vb");
        spec.index_uris.push_back("eaid://meshes/level01/crate_" + n + "/ib");
        spec.material_uris.push_back("materials/level01/crate_" + n);
    }
    // Legacy submeshes stream every vertex buffer, so every stream offset is looked up and moved.
    if (version == test::kLegacyMesh) {
        std::uint32_t offset = 0;
        for (std::size_t k = 0; k < spec.vertex_uris.size(); k += 8) {
            test::LegacySubmesh submesh;
            for (std::size_t s = k; s < k + 8 && s < spec.vertex_uris.size(); ++s) {
                submesh.streams.push_back(offset);
                offset += static_cast<std::uint32_t>(spec.vertex_uris[s].size() + 1);
            }
            spec.submeshes.push_back(std::move(submesh));
        }
    } else {
        spec.tail.assign(4096, 0x5A);
    }
    ByteVec payload = test::build_mesh(spec);
    if (version != test::kLegacyMesh) test::set_mesh_word(payload, 15, test::mesh_word(payload, 8) + 16);

    for (auto _ : state) {
        AdapterContext ctx(kRules);
        auto out = rewrite_mesh(payload, version, ctx);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_MeshLegacy(benchmark::State& state) { run_mesh(state, test::kLegacyMesh); }
void BM_MeshV6(benchmark::State& state) { run_mesh(state, test::kMeshV6); }

BENCHMARK(BM_MeshLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshV6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrell

VANTRELL_BENCHMARK_MAIN();
