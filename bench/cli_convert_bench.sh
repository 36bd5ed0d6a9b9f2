#!/usr/bin/env bash
# Whole-program benchmark: wall time of `vantrell convert` (read, analyse, write, verify, save
# with its read-back check) on a generated archive, next to three md5sum passes over the same
# input in the same round. Three passes stand for the work that cannot be skipped: the input, the
# verified output and the saved copy are each hashed once.
#
#   bench/cli_convert_bench.sh BUILD_DIR [ROUNDS [RULE ARGUMENTS...]]
#
# BUILD_DIR is configured with -DVANTRELL_BENCH=ON. The rules default to renaming the archive's
# source "harbor_district" to "harbor_quarter"; other `--from`/`--to` arguments may follow ROUNDS.
# Each round prints both times, their ratio and the conversion's peak resident memory; the end
# shows the medians and the time per GB.
#
# Environment:
#   BENCH_SIZE_MIB  size of the generated archive in MiB (default 1024, the ~1 GiB archive)
#   BENCH_ARCHIVE   an archive made earlier by tools/make_bench_archive, used instead of a new one
#
# Everything is written under a fresh folder in /tmp and removed at the end.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [ROUNDS [RULE ARGUMENTS...]]}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
rules=("$@")
[ ${#rules[@]} -gt 0 ] || rules=(--from harbor_district --to harbor_quarter)
cmake --build "$build" -j4 --target vantrell make_bench_archive >/dev/null

work=$(mktemp -d /tmp/vantrell-cli-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The engine's temporary archive goes to the same scratch folder.
export TMPDIR="$work"

if [ -n "${BENCH_ARCHIVE:-}" ]; then
    input=$BENCH_ARCHIVE
else
    input="$work/large.erp"
    "$build/tools/make_bench_archive" --size "${BENCH_SIZE_MIB:-1024}" "$input" >/dev/null
fi
bytes=$(stat -c %s "$input")
echo "input: $bytes bytes, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$input" >/dev/null  # both sides read from the page cache

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
md5s=()
converts=()
for round in $(seq 1 "$rounds"); do
    start=$(now)
    for _ in 1 2 3; do md5sum "$input" >/dev/null; done
    md5=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }')

    rm -f "$work/out.erp"
    start=$(now)
    if ! /usr/bin/time -f %M -o "$work/rss.txt" "$build/src/vantrell" convert "$input" "${rules[@]}" \
        -o "$work/out.erp" >"$work/summary.txt" 2>"$work/err.txt"; then
        echo "convert failed: $(tail -n 1 "$work/err.txt")" >&2
        exit 1
    fi
    convert=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }')

    [ "$round" -gt 1 ] || echo "summary: $(cat "$work/summary.txt")"
    awk -v r="$round" -v m="$md5" -v c="$convert" -v k="$(tail -n 1 "$work/rss.txt")" -v b="$bytes" \
        'BEGIN { printf "round %d: 3 x md5sum %.3f s | vantrell convert %.3f s | ratio %.2f | peak RSS %.0f MiB (input + %.0f MiB)\n",
                 r, m, c, c / m, k / 1024, k / 1024 - b / 1048576 }'
    md5s+=("$md5")
    converts+=("$convert")
done
median_md5=$(printf '%s\n' "${md5s[@]}" | median)
median_convert=$(printf '%s\n' "${converts[@]}" | median)
awk -v m="$median_md5" -v c="$median_convert" -v b="$bytes" \
    'BEGIN { printf "median: 3 x md5sum %.3f s | vantrell convert %.3f s | ratio %.2f (aim: at most 0.80) | convert %.2f s per GB\n",
             m, c, c / m, c / (b / 1e9) }'
