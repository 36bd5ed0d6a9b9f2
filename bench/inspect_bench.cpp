// `vantrell inspect` on a large directory: the in-memory parse alone, and the whole command as a
// process (read, parse, summary, output) when the built program is found beside the benchmark.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <filesystem>

#include "erp/archive.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"

namespace {

constexpr std::size_t kEntries = 200000;

const vantrell::ByteVec& large_archive() {
    static const vantrell::ByteVec bytes = vantrell::test::build_many_entries(kEntries);
    return bytes;
}

void BM_ParseArchive(benchmark::State& state) {
    const vantrell::ByteVec& bytes = large_archive();
    for (auto _ : state) {
        auto archive = vantrell::parse_archive(bytes);
        if (!archive || archive->entries.size() != kEntries) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(archive);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ParseArchive)->Unit(benchmark::kMillisecond);

// The program built in the same tree: <build>/bench/inspect_bench -> <build>/src/vantrell.
std::filesystem::path program_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "vantrell";
}

void BM_InspectCommand(benchmark::State& state) {
    const std::filesystem::path program = program_path();
    if (!std::filesystem::exists(program)) {
        state.SkipWithError("the vantrell program is not built beside this benchmark");
        return;
    }
    vantrell::test::ScratchDir scratch;
    const std::filesystem::path input = scratch.work() / "large.erp";
    vantrell::test::write_file(input, large_archive());
    for (auto _ : state) {
        const auto r = vantrell::test::run_program(program.string(), {"inspect", input.string()}, scratch.tmp(),
                                                   scratch.work());
        if (r.exit_code != 0) state.SkipWithError("inspect failed");
    }
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_InspectCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VANTRELL_BENCHMARK_MAIN();
