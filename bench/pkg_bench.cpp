// Throughput of the PKG adapter on a tree of 100,000 nodes where every pool string and every
// inline reference is renamed and grows, so every string reference and pool moves.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>
#include <vector>

#include "payload/pkg/pkg.hpp"
#include "support/pkg_builder.hpp"

namespace vantrell {
namespace {

const Rules kRules{{"lvl"}, "lvl1", false};

// Root array -> 33,334 versioned objects, each with a name string, an inline reference and an
// array of two scalars and a string: 100,003 nodes.
ByteVec large_pkg() {
    constexpr std::size_t kObjects = 33'334;
    constexpr std::uint64_t kObjectSize = 8 + 3 * 12;
    constexpr std::uint64_t kInlineSize = 12;
    constexpr std::uint64_t kArraySize = 8 + 3 * 4;

    test::PkgBuilder b;
    const std::size_t keys = b.add_string_pool({"name", "link", "children"});
    std::vector<std::string> names;
    names.reserve(kObjects);
    for (std::size_t i = 0; i < kObjects; ++i) names.push_back("levels/lvl/objects/item_" + std::to_string(i));
    const std::size_t strings = b.add_string_pool(names);
    const std::size_t values = b.add_value_pool(1'000, 8);

    const std::uint64_t first = b.next_node_offset() + 8 + 4 * kObjects;
    std::vector<std::uint32_t> objects;
    for (std::size_t i = 0; i < kObjects; ++i) {
        objects.push_back(test::PkgBuilder::node_ref(first + i * (kObjectSize + kInlineSize + kArraySize)));
    }
    b.set_root(test::PkgBuilder::node_ref(b.add_array(objects)));
    for (std::size_t i = 0; i < kObjects; ++i) {
        const std::uint64_t at = b.next_node_offset();
        const std::uint32_t name = b.string_ref(strings, i);
        b.add_object({{b.string_ref(keys, 0), name},
                      {b.string_ref(keys, 1), test::PkgBuilder::node_ref(at + kObjectSize)},
                      {b.string_ref(keys, 2), test::PkgBuilder::node_ref(at + kObjectSize + kInlineSize)}},
                     1);
        b.add_inline("lvl" + std::to_string(i % 10'000));
        b.add_array({test::PkgBuilder::pool_ref(values, i % 1'000), test::PkgBuilder::pool_ref(values, (i + 1) % 1'000),
                     name});
    }
    return b.build();
}

void BM_Pkg(benchmark::State& state) {
    const ByteVec payload = large_pkg();
    for (auto _ : state) {
        AdapterContext ctx(kRules);
        auto out = rewrite_pkg(payload, ctx);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

}  // namespace
}  // namespace vantrell

BENCHMARK(vantrell::BM_Pkg)->Unit(benchmark::kMillisecond);
VANTRELL_BENCHMARK_MAIN();
