#!/usr/bin/env bash
# Runs the kernel benchmarks, then the whole-conversion benchmarks on generated ~1 GiB archives
# and on small crafted ones that inflate to gigabytes of work (written under /tmp and removed
# afterwards).
set -euo pipefail
build=${1:-build-bench}
for bench in "$build"/bench/*_bench; do
    [ "$(basename "$bench")" = convert_bench ] && continue
    [ "$(basename "$bench")" = window_frame_bench ] && continue  # needs a display: window_bench.sh
    echo "== $(basename "$bench")"
    "$bench"
done
bash bench/convert_bench.sh "$build"
bash bench/mesh_convert_bench.sh "$build"
bash bench/cli_convert_bench.sh "$build"
bash bench/window_bench.sh "$build"
bash bench/hostile_bench.sh "$build"
