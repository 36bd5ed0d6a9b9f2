#!/usr/bin/env bash
# The desktop window on a private Xvfb: the frame time with a 200,000-line log (window_frame_bench),
# frames while filtering that log and while a conversion of the ~1 GiB bench archive runs
# (window_busy_bench), then the CPU the real program uses while idle for 10 seconds.
set -euo pipefail
build=${1:-build-bench}
work=$(mktemp -d)
fd_file="$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$fd_file")"
# The number comes a moment before the server takes connections.
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

"$build"/bench/window_frame_bench

mkdir -p "$work/tmp"
"$build"/tools/make_bench_archive "$work/large.erp" >/dev/null
TMPDIR="$work/tmp" VANTRELL_BENCH_ARCHIVE="$work/large.erp" "$build"/bench/window_busy_bench \
    --benchmark_counters_tabular=true
rm -f "$work/large.erp"

TMPDIR="$work/tmp" "$build"/src/vantrell &
app=$!
for _ in $(seq 100); do xdotool search --name '^Vantrell by Dravik' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle window: $(( (after - before) * 1000 / hz )) ms of CPU in 10 s"
