#!/usr/bin/env bash
# Crafted archives that cost far more than their size: builds each with make_hostile_archive,
# converts it with `vantrell convert` (both logs written) and prints the peak RSS, the wall time
# and the summary line (or the refusal).
#
#   bench/hostile_bench.sh BUILD_DIR [VANTRELL] [SHAPE:COUNT:MIB[:THREADS] ...]
#
# Without shapes it runs the full-size set. The archives go to a fresh folder in /tmp and are
# removed at the end. Shapes run one at a time: the largest need a few GiB.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [VANTRELL] [SHAPE:COUNT:MIB[:THREADS] ...]}
shift
vantrell="$build/src/vantrell"
if [ $# -gt 0 ] && [ -x "$1" ]; then
    vantrell=$1
    shift
fi
shapes=("$@")
if [ ${#shapes[@]} -eq 0 ]; then
    shapes=(shared-clean:64:512 shared-source:1:512 shared-source:255:512 shared-fragments:255:64 parallel:8:512:8
            bxml-changes:10000000:0 material-names:16384:1 material-uris:16384:1 bxml-collide:60000:0)
fi
cmake --build "$build" -j3 --target make_hostile_archive vantrell >/dev/null

work=$(mktemp -d /tmp/vantrell-hostile-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

printf '%-28s %12s %10s %9s  %s\n' shape input_bytes peak_MiB seconds result
for item in "${shapes[@]}"; do
    IFS=: read -r shape count mib threads <<<"$item"
    input="$work/$shape.erp"
    "$build/tools/make_hostile_archive" "$shape" "$input" "$count" "$mib" >/dev/null
    from=hero to=villain
    [ "$shape" = bxml-changes ] && from=x to=yy
    args=(convert "$input" --from "$from" --to "$to" -o "$work/out.erp" --log-json "$work/out.json"
          --log-txt "$work/out.txt")
    [ -n "${threads:-}" ] && args+=(--threads "$threads")
    /usr/bin/time -f '%M %e' -o "$work/time.txt" "$vantrell" "${args[@]}" >"$work/stdout.txt" 2>"$work/stderr.txt" || true
    read -r rss seconds < <(tail -n 1 "$work/time.txt")
    result=$(head -c 160 "$work/stdout.txt" "$work/stderr.txt" 2>/dev/null | grep -v '^==>' | grep -v '^$' | head -1)
    printf '%-28s %12s %10s %9s  %s\n' "$item" "$(stat -c %s "$input")" "$((rss / 1024))" "$seconds" "$result"
    rm -f "$input" "$work"/out.*
done
