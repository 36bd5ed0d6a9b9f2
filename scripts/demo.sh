#!/usr/bin/env bash
# The main job on a sample archive: builds the archive with the fixture generator, summarises it
# with `vantrell inspect`, renames hero_car to villain_car with `vantrell convert` into a fresh
# folder with both logs, and shows the text log.
set -euo pipefail
build=${1:-build}
vantrell="$build/src/vantrell"
out=demo-out
rm -rf "$out"
mkdir -p "$out"
"$build/tools/make_sample_archive" "$out/sample.erp"

echo "\$ vantrell inspect $out/sample.erp"
"$vantrell" inspect "$out/sample.erp"
echo

echo "\$ vantrell convert $out/sample.erp --from hero_car --to villain_car -o $out/renamed.erp" \
    "--log-json $out/renamed.json --log-txt $out/renamed.txt"
"$vantrell" convert "$out/sample.erp" --from hero_car --to villain_car -o "$out/renamed.erp" \
    --log-json "$out/renamed.json" --log-txt "$out/renamed.txt"
echo

echo "\$ cat $out/renamed.txt"
cat "$out/renamed.txt"
echo

echo "\$ vantrell inspect $out/renamed.erp"
"$vantrell" inspect "$out/renamed.erp"
