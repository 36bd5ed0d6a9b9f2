#!/usr/bin/env bash
# Peak RSS of BXML rewrites with millions of renamed strings, beside the bound they must keep:
# the input, the output and 2 GiB, at any worker count. Builds each archive with
# make_hostile_archive, converts it with `vantrell convert` at each worker count and prints the
# peak RSS, the bound, the wall time and the summary line. No log is written: the logs hold
# every change once more and are measured on their own.
#
#   bench/budget_bench.sh BUILD_DIR [VANTRELL] [SHAPE:COUNT:RESOURCES ...]
#
# Without shapes it runs one and six documents of 8,000,000 renamed texts "hero" (84 MiB
# decoded each, a few KiB packed), and one and six of 11,000,000 texts "x", the densest a
# document of text records gets. THREADS (default "1 8") lists the worker counts. The archives
# go to a fresh folder in /tmp and are removed at the end; the largest runs need about 3 GiB.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [VANTRELL] [SHAPE:COUNT:RESOURCES ...]}
shift
vantrell="$build/src/vantrell"
if [ $# -gt 0 ] && [ -x "$1" ]; then
    vantrell=$1
    shift
fi
shapes=("$@")
if [ ${#shapes[@]} -eq 0 ]; then
    shapes=(bxml-renames:8000000:1 bxml-renames:8000000:6 bxml-changes:11000000:1 bxml-changes:11000000:6)
fi
threads=${THREADS:-1 8}
cmake --build "$build" -j3 --target make_hostile_archive vantrell >/dev/null

work=$(mktemp -d /tmp/vantrell-budget-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

printf '%-26s %7s %11s %9s %9s %8s  %s\n' shape threads input_bytes peak_MiB bound_MiB seconds result
for item in "${shapes[@]}"; do
    IFS=: read -r shape count resources <<<"$item"
    input="$work/$shape.erp"
    "$build/tools/make_hostile_archive" "$shape" "$input" "$count" "$resources" >/dev/null
    from=hero to=villain
    [ "$shape" = bxml-changes ] && from=x to=yy
    for t in $threads; do
        /usr/bin/time -f '%M %e' -o "$work/time.txt" "$vantrell" convert "$input" --from "$from" --to "$to" \
            -o "$work/out.erp" --threads "$t" >"$work/stdout.txt" 2>"$work/stderr.txt" || true
        read -r rss seconds < <(tail -n 1 "$work/time.txt")
        output=0
        [ -f "$work/out.erp" ] && output=$(stat -c %s "$work/out.erp")
        bound=$(( ($(stat -c %s "$input") + output) / 1048576 + 2048 ))
        result=$(head -c 160 "$work/stdout.txt" "$work/stderr.txt" 2>/dev/null | grep -v '^==>' | grep -v '^$' | head -1)
        printf '%-26s %7s %11s %9s %9s %8s  %s\n' "$item" "$t" "$(stat -c %s "$input")" "$((rss / 1024))" "$bound" \
            "$seconds" "$result"
        rm -f "$work"/out.*
    done
    rm -f "$input"
done
