#!/usr/bin/env bash
# Whole-conversion benchmark: wall time of convert_archive with 8 workers next to md5sum of the
# same input, the time of each stage and of the save, and the peak RSS of each conversion, on a
# ~1 GiB generated archive and on a crafted one (255 fragments sharing one zstd range that
# inflates to 512 MiB).
#
#   bench/convert_bench.sh BUILD_DIR      (configured with -DVANTRELL_BENCH=ON)
#
# The archives are written under a fresh folder in /tmp and removed at the end.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
cmake --build "$build" -j4 --target convert_bench make_bench_archive >/dev/null

work=$(mktemp -d /tmp/vantrell-convert-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The engine's temporary archive goes to the same scratch folder.
export TMPDIR="$work"

"$build/tools/make_bench_archive" "$work/large.erp" >/dev/null
"$build/tools/make_bench_archive" --crafted "$work/crafted.erp" >/dev/null

for name in large crafted; do
    input="$work/$name.erp"
    size=$(stat -c %s "$input")
    echo "== $name: $size bytes"
    # Warm the page cache so both runs read from memory.
    cat "$input" >/dev/null
    start=$(date +%s.%N)
    md5sum "$input" >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "md5sum: %.3f s\n", e - s }'
    VANTRELL_BENCH_ARCHIVE="$input" /usr/bin/time -v "$build/bench/convert_bench" \
        --benchmark_counters_tabular=true 2>"$work/time.txt" | grep -E "^BM_|^Benchmark" || true
    grep -E "in the engine|^  |Maximum resident|Elapsed \(wall" "$work/time.txt"
done
