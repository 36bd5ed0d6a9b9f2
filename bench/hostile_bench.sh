#!/usr/bin/env bash
# Crafted archives that cost far more than their size: builds each with make_hostile_archive,
# converts it with `vantrell convert` (both logs written) and prints the input and output sizes,
# the memory bound (input + output + 2 GiB; the output is 0 when the conversion is blocked), the
# peak RSS, the wall time and the summary line (or the refusal).
#
#   bench/hostile_bench.sh BUILD_DIR [VANTRELL] [--set NAME] [SHAPE:COUNT:MIB[:THREADS] ...]
#
# Without shapes it runs a named set:
#   full    (the default) the full-size shapes, each at the default worker count
#   memory  the shapes that press on the bound through what a job holds: a PKG directory that
#           lists one pool 128 times, resources whose first fragment's new bytes are kept while
#           the second is rewritten, BXML elements that declare 65535 attributes, zstd frames
#           whose windows are the decoder's limit and one byte past it, BXML documents of 39 MiB
#           with renamed texts between plain fragments of 64 MiB, and plain fragments whose sizes
#           alternate between 200 MiB and 34 MiB; each at 1, 8 and 64 workers
# VANTRELL is the binary to measure (default BUILD_DIR/src/vantrell); BUILD_DIR provides
# make_hostile_archive. The archives go to a fresh folder in /tmp and are removed at the end.
# Shapes run one at a time: the largest need a few GiB.
set -euo pipefail

usage="usage: $0 BUILD_DIR [VANTRELL] [--set full|memory] [SHAPE:COUNT:MIB[:THREADS] ...]"
build=${1:?$usage}
shift
vantrell="$build/src/vantrell"
if [ $# -gt 0 ] && [ -f "$1" ] && [ -x "$1" ]; then
    vantrell=$1
    shift
fi
set_name=full
if [ $# -gt 0 ] && [ "$1" = --set ]; then
    set_name=${2:?$usage}
    shift 2
fi
shapes=("$@")
if [ ${#shapes[@]} -eq 0 ]; then
    case "$set_name" in
        full)
            shapes=(shared-clean:64:512 shared-source:1:512 shared-source:255:512 shared-fragments:255:64
                    parallel:8:512:8 bxml-changes:10000000:0 material-names:16384:1 material-uris:16384:1
                    bxml-collide:60000:0)
            ;;
        memory)
            for item in pkg-repeated-pool:524288:1 pkg-repeated-pool:65536:8 kept-new-bytes:64:60 \
                        bxml-attribute-count:10000:0 zstd-window-limit:64:0 zstd-window-past:64:0 \
                        bxml-interleaved:16:64 alternating-sizes:40:200; do
                for threads in 1 8 64; do shapes+=("$item:$threads"); done
            done
            ;;
        *)
            echo "$usage" >&2
            exit 2
            ;;
    esac
fi
cmake --build "$build" -j3 --target make_hostile_archive vantrell >/dev/null

work=$(mktemp -d /tmp/vantrell-hostile-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

printf '%-30s %12s %12s %9s %9s %9s  %s\n' shape input_bytes output_bytes bound_MiB peak_MiB seconds result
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
    input_bytes=$(stat -c %s "$input")
    output_bytes=0
    [ -f "$work/out.erp" ] && output_bytes=$(stat -c %s "$work/out.erp")
    bound=$(((input_bytes + output_bytes) / 1048576 + 2048))
    printf '%-30s %12s %12s %9s %9s %9s  %s\n' "$item" "$input_bytes" "$output_bytes" "$bound" "$((rss / 1024))" \
        "$seconds" "$result"
    rm -f "$input" "$work"/out.*
done
