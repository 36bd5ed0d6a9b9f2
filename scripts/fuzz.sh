#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build: first every saved regression input once, then each
# target for a set time from the generated seeds, several targets at a time.
#   scripts/fuzz.sh BUILD_DIR SECONDS PARALLEL
# SECONDS 0 replays the regression inputs only. Inputs that make a target fail are kept as
# BUILD_DIR/fuzz-out/<target>/crash-* (add them under fuzz/regressions/<target>/ once fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
parallel=${3:-4}
targets=(fuzz_archive fuzz_fragment fuzz_adapter fuzz_conversion fuzz_share)

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out="$build/fuzz-out"
rm -rf "$out"
mkdir -p "$out/tmp"
# The targets' temporary archives go here and are removed with it.
export TMPDIR="$PWD/$out/tmp"
# Bounds per input: far above what a healthy input needs, so only a real fault trips them.
limits=(-rss_limit_mb=4096 -timeout=60)

status=0
for target in "${targets[@]}"; do
    regressions="fuzz/regressions/$target"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if "$build/fuzz/$target" "${limits[@]}" "$regressions"/* >"$out/$target.replay.log" 2>&1; then
            echo "$target: $(ls "$regressions" | wc -l) regression inputs pass"
        else
            echo "$target: a regression input fails; see $out/$target.replay.log"
            status=1
        fi
    fi
done
[ "$seconds" -gt 0 ] || exit $status

"$build/fuzz/make_fuzz_seeds" "$out/seeds" >/dev/null

run_one() {
    local target=$1
    local options=()
    # The share target needs inputs far above libFuzzer's default of 4096 bytes: below some 16 KiB
    # the share's fixed bytes cover what the adapters allocate per byte and per field.
    if [ "$target" = fuzz_share ]; then options=(-max_len=65536); fi
    mkdir -p "$out/$target/corpus"
    "$build/fuzz/$target" "${limits[@]}" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/$target/" "$out/$target/corpus" "$out/seeds/$target" >"$out/$target.log" 2>&1
}

pids=()
names=()
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
    run_one "$target" &
    pids+=($!)
    names+=("$target")
done
for i in "${!pids[@]}"; do
    target=${names[$i]}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log" | tail -1)
        echo "$target: ${runs:-?} executions in ${seconds} s, no failure"
    else
        echo "$target: FAILED; see $out/$target.log and $out/$target/"
        status=1
    fi
done
exit $status
