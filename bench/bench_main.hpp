/*
 * Defines the shared main for every benchmark: it applies the program's allocator setting before
 * Google Benchmark starts, then runs the selected benchmarks.
 */
#pragma once

// The benchmarks run under the same allocator settings as the program.

#include <benchmark/benchmark.h>

#include "platform/memory.hpp"

// Unrecognized command-line arguments make main return 1 before any benchmark runs.
#define VANTRELL_BENCHMARK_MAIN()                            \
    int main(int argc, char** argv) {                        \
        vantrell::keep_freed_memory();                       \
        benchmark::Initialize(&argc, argv);                  \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        benchmark::RunSpecifiedBenchmarks();                 \
        benchmark::Shutdown();                               \
        return 0;                                            \
    }
