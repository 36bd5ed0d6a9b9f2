#!/usr/bin/env bash
# Whole-program benchmark: wall time of `vantrell convert` (read, analyse, write, verify, save
# with its read-back check) on the ~1 GiB generated archive, next to three md5sum passes over the
# same input in the same run. Three passes are the floor: the input, the verified output and the
# saved copy are each hashed once.
#
#   bench/cli_convert_bench.sh BUILD_DIR [ROUNDS [RULE ARGUMENTS...]]
#
# BUILD_DIR is configured with -DVANTRELL_BENCH=ON. The rules default to renaming the archive's
# source "harbor_district" to "harbor_quarter"; other `--from`/`--to` arguments may follow ROUNDS.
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

input="$work/large.erp"
"$build/tools/make_bench_archive" "$input" >/dev/null
echo "input: $(stat -c %s "$input") bytes, $(nproc) processors"
cat "$input" >/dev/null  # both sides read from the page cache

now() { date +%s.%N; }
best_md5=
best_convert=
for round in $(seq 1 "$rounds"); do
    start=$(now)
    for _ in 1 2 3; do md5sum "$input" >/dev/null; done
    md5=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }')

    rm -f "$work/out.erp"
    start=$(now)
    if ! "$build/src/vantrell" convert "$input" "${rules[@]}" -o "$work/out.erp" >"$work/summary.txt" 2>"$work/err.txt"; then
        echo "convert failed: $(tail -n 1 "$work/err.txt")" >&2
        exit 1
    fi
    convert=$(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }')

    [ "$round" -gt 1 ] || echo "summary: $(cat "$work/summary.txt")"
    awk -v r="$round" -v m="$md5" -v c="$convert" \
        'BEGIN { printf "round %d: 3 x md5sum %.3f s | vantrell convert %.3f s | ratio %.2f\n", r, m, c, c / m }'
    best_md5=$(awk -v a="${best_md5:-$md5}" -v b="$md5" 'BEGIN { print (b < a ? b : a) }')
    best_convert=$(awk -v a="${best_convert:-$convert}" -v b="$convert" 'BEGIN { print (b < a ? b : a) }')
done
awk -v m="$best_md5" -v c="$best_convert" \
    'BEGIN { printf "best: 3 x md5sum %.3f s | vantrell convert %.3f s | ratio %.2f (aim: at most 1.30)\n", m, c, c / m }'
