#!/usr/bin/env bash
# Wall time, user CPU and peak RSS of converting an archive of large meshes: COUNT (default 40)
# GfxMeshRes v0x50000 resources, each with a MIB (default 12) MiB vertex data tail, every other
# byte 0, zstd, one vertex buffer URI per mesh holding "red_bay"; renamed to "blue_bay_long" at
# the default worker count, or THREADS workers (an archive of fewer than 32 resources gets one
# by default), beside the bound its peak RSS must keep (input + output + 2 GiB).
# Given several vantrell programs (an older build to compare with), it runs them alternately,
# ROUNDS (default 3) times each, so that both see the same machine.
#
#   bench/mesh_convert_bench.sh BUILD_DIR [VANTRELL ...]
#
# The archive goes to a fresh folder in /tmp and is removed at the end.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [VANTRELL ...]}
shift
programs=("$@")
[ ${#programs[@]} -eq 0 ] && programs=("$build/src/vantrell")
count=${COUNT:-40}
mib=${MIB:-12}
rounds=${ROUNDS:-3}
workers=()
[ -n "${THREADS:-}" ] && workers=(--threads "$THREADS")
cmake --build "$build" -j3 --target make_bench_archive vantrell >/dev/null

work=$(mktemp -d /tmp/vantrell-mesh-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

input="$work/meshes.erp"
"$build/tools/make_bench_archive" --meshes "$count" "$mib" "$input" >/dev/null
echo "== $count meshes of $mib MiB: $(stat -c %s "$input") bytes"
cat "$input" >/dev/null  # every run reads from the page cache
printf '%-5s %-44s %8s %8s %9s %9s  %s\n' round vantrell wall_s user_s peak_MiB bound_MiB result
for round in $(seq 1 "$rounds"); do
    for program in "${programs[@]}"; do
        /usr/bin/time -f '%e %U %M' -o "$work/time.txt" "$program" convert "$input" --from red_bay \
            --to blue_bay_long -o "$work/out.erp" "${workers[@]}" >"$work/stdout.txt" 2>"$work/stderr.txt" || true
        read -r wall user rss < <(tail -n 1 "$work/time.txt")
        output=0
        [ -f "$work/out.erp" ] && output=$(stat -c %s "$work/out.erp")
        bound=$(( ($(stat -c %s "$input") + output) / 1048576 + 2048 ))
        result=$(cat "$work/stdout.txt" "$work/stderr.txt" | grep -v '^$' | tail -n 1 | head -c 100)
        printf '%-5s %-44s %8s %8s %9s %9s  %s\n' "$round" "$program" "$wall" "$user" "$((rss / 1024))" "$bound" "$result"
        rm -f "$work"/out.*
    done
done
