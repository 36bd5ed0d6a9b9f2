// A whole conversion of the archive named by VANTRELL_BENCH_ARCHIVE with 8 workers, renaming
// "harbor_district" to "harbor_quarter". bench/convert_bench.sh makes the archives, times md5sum
// on the same input for comparison and measures the peak RSS.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/pipeline.hpp"

namespace {

void BM_ConvertArchive(benchmark::State& state) {
    const char* input = std::getenv("VANTRELL_BENCH_ARCHIVE");
    if (!input || !*input) {
        state.SkipWithError("set VANTRELL_BENCH_ARCHIVE to an archive (bench/convert_bench.sh makes them)");
        return;
    }
    for (auto _ : state) {
        vantrell::Progress progress;
        vantrell::Rules rules{{"harbor_district"}, "harbor_quarter", false};
        auto outcome = vantrell::convert_archive(input, std::move(rules), progress, 8);
        if (!outcome) {
            state.SkipWithError(outcome.error().text().c_str());
            return;
        }
        const vantrell::Report& r = outcome->report;
        state.counters["input_MB"] = static_cast<double>(r.input_bytes) / 1e6;
        state.counters["output_MB"] = static_cast<double>(r.output_bytes) / 1e6;
        state.counters["renamed"] = static_cast<double>(r.renamed_resources);
        state.counters["modified"] = static_cast<double>(r.modified_payload_resources);
        std::fprintf(stderr, "%s: %s, %llu resources, %llu renamed, %llu modified, %.3f s in the engine\n", input,
                     r.status.c_str(), static_cast<unsigned long long>(r.resource_count),
                     static_cast<unsigned long long>(r.renamed_resources),
                     static_cast<unsigned long long>(r.modified_payload_resources), r.elapsed_seconds);
        if (!r.issues.empty()) {
            std::fprintf(stderr, "first of %zu issues: %s: %s\n", r.issues.size(), r.issues[0].resource.c_str(),
                         r.issues[0].message.c_str());
        }
    }
}
BENCHMARK(BM_ConvertArchive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

VANTRELL_BENCHMARK_MAIN();
