// A whole conversion of the archive named by VANTRELL_BENCH_ARCHIVE with 8 workers, renaming
// "harbor_district" to "harbor_quarter", then its save to a new file in TMPDIR (removed again).
// Prints the time spent in each stage of the conversion and in the save. bench/convert_bench.sh
// makes the archives, times md5sum on the same input for comparison and measures the peak RSS.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/new_file.hpp"
#include "engine/pipeline.hpp"
#include "platform/temp_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a clock duration into floating-point seconds for printing.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Watches the stage text every half millisecond and notes when each stage began.
class StageTimes {
public:
    // thread_ is declared last, so progress_, seen_ and stop_ are already constructed when watch()
    // starts running on the new thread.
    explicit StageTimes(const vantrell::Progress& progress)
        : progress_(progress), thread_([this] { watch(); }) {}
    // Stopping in the destructor joins the watcher even when the benchmark returns early.
    ~StageTimes() { stop(); }

    // Safe to call twice: after the first join, joinable() is false.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Each stage with its length, the last one up to `end`.
    void print(Clock::time_point start, Clock::time_point end) const {
        // Must run after stop(), since seen_ is written by the watcher without a lock. Each row
        // names a stage and its time until the next change; with stage A seen at 0.1 s, B at 0.5 s
        // and end at 1.0 s, the rows read (start) 0.1, A 0.4, B 0.5.
        Clock::time_point from = start;
        std::string name = "(start)";
        for (const auto& [stage, at] : seen_) {
            std::fprintf(stderr, "  %-52s %7.3f s\n", name.c_str(), seconds(at - from));
            name = stage;
            from = at;
        }
        std::fprintf(stderr, "  %-52s %7.3f s\n", name.c_str(), seconds(end - from));
    }

private:
    void watch() {
        std::string last;
        while (!stop_.load()) {
            std::string now = progress_.stage();
            // Only changes are recorded, so a stage shorter than the poll interval may never
            // appear.
            if (now != last) {
                seen_.emplace_back(now, Clock::now());
                last = std::move(now);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    const vantrell::Progress& progress_;
    std::vector<std::pair<std::string, Clock::time_point>> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ConvertArchive(benchmark::State& state) {
    const char* input = std::getenv("VANTRELL_BENCH_ARCHIVE");
    // An unset or empty variable skips the benchmark rather than failing.
    if (!input || !*input) {
        state.SkipWithError("set VANTRELL_BENCH_ARCHIVE to an archive (bench/convert_bench.sh makes them)");
        return;
    }
    for (auto _ : state) {
        vantrell::Progress progress;
        vantrell::Rules rules{{"harbor_district"}, "harbor_quarter", false};
        // Taken before the watcher starts, so thread startup falls into the first printed row.
        const Clock::time_point start = Clock::now();
        StageTimes stages(progress);
        auto outcome = vantrell::convert_archive(input, std::move(rules), progress, 8);
        // Read before stop(), so the up to half-millisecond wait to join the watcher is not
        // counted as conversion time.
        const Clock::time_point converted = Clock::now();
        stages.stop();
        if (!outcome) {
            state.SkipWithError(outcome.error().text().c_str());
            return;
        }
        const vantrell::Report& r = outcome->report;
        // Megabytes here are decimal, 1e6 bytes.
        state.counters["input_MB"] = static_cast<double>(r.input_bytes) / 1e6;
        state.counters["output_MB"] = static_cast<double>(r.output_bytes) / 1e6;
        state.counters["renamed"] = static_cast<double>(r.renamed_resources);
        state.counters["modified"] = static_cast<double>(r.modified_payload_resources);
        std::fprintf(stderr, "%s: %s, %llu resources, %llu renamed, %llu modified, %.3f s in the engine\n", input,
                     r.status.c_str(), static_cast<unsigned long long>(r.resource_count),
                     static_cast<unsigned long long>(r.renamed_resources),
                     static_cast<unsigned long long>(r.modified_payload_resources), r.elapsed_seconds);
        stages.print(start, converted);
        // The save runs only when the conversion produced prepared output; its time is measured
        // from the end of the conversion.
        if (outcome->prepared) {
            const std::filesystem::path saved = vantrell::system_temp_directory() / "convert_bench_saved.erp";
            // Clears any file an earlier run left at this path.
            std::filesystem::remove(saved);
            const vantrell::Status status = vantrell::save_output(*outcome->prepared, saved);
            std::fprintf(stderr, "  %-52s %7.3f s%s\n", "save_output", seconds(Clock::now() - converted),
                         status ? "" : (" failed: " + status.error().text()).c_str());
            std::filesystem::remove(saved);
        }
        if (!r.issues.empty()) {
            std::fprintf(stderr, "first of %zu issues: %s: %s\n", r.issues.size(), r.issues[0].resource.c_str(),
                         r.issues[0].message.c_str());
        }
    }
}
// One iteration on wall-clock time, since the conversion runs on worker threads.
BENCHMARK(BM_ConvertArchive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

VANTRELL_BENCHMARK_MAIN();
