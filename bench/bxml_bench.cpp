// rewrite_bxml over a large document in which about 1% of the strings hold a source.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>

#include "payload/bxml.hpp"
#include "support/bxml_builder.hpp"

namespace vantrell {
namespace {

using namespace test;

// A scene of objects, each an element with three attributes and one text: 8 strings, of which
// one in every 12 objects holds the source "hero".
ByteVec scene(std::size_t target_size) {
    ByteVec doc = build_bxml(std::vector<BxmlRecord>{bxml_start("Scene", {{"version", "3"}})});
    std::size_t i = 0;
    while (doc.size() < target_size) {
        std::vector<BxmlRecord> batch;
        for (int k = 0; k < 1024; ++k, ++i) {
            const std::string id = std::to_string(1000000 + i);
            std::string name = i % 12 == 0 ? "hero_" : "object_";
            name += id;
            std::string layer = "L";
            layer += std::to_string(i % 16);
            std::string text = "position ";
            text += std::to_string(i % 97);
            text += ".5 2.0 ";
            text += id;
            batch.push_back(bxml_start("Object", {{"name", name}, {"type", "static"}, {"layer", layer}}));
            batch.push_back(bxml_text(text));
            batch.push_back(bxml_end());
        }
        const ByteVec part = build_bxml(batch);
        doc.insert(doc.end(), part.begin() + 5, part.end());  // without its magic
    }
    const ByteVec tail = build_bxml(std::vector<BxmlRecord>{bxml_end(), bxml_document_end()});
    doc.insert(doc.end(), tail.begin() + 5, tail.end());
    return doc;
}

void BM_RewriteBxml(benchmark::State& state) {
    const ByteVec doc = scene(32u << 20);
    const Rules rules{{"hero"}, "villain", false};
    std::size_t changes = 0;
    for (auto _ : state) {
        AdapterContext ctx(rules);
        auto out = rewrite_bxml(doc, ctx);
        if (!out) {
            state.SkipWithError(out.error().text().c_str());
            return;
        }
        changes = ctx.changes.size();
        benchmark::DoNotOptimize(out->bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["changes"] = static_cast<double>(changes);
    state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
}
BENCHMARK(BM_RewriteBxml)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vantrell

VANTRELL_BENCHMARK_MAIN();
