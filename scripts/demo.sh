#!/usr/bin/env bash
# The main job on a sample archive: builds the archive with the fixture generator, then
# summarises it with `vantrell inspect`.
set -euo pipefail
build=${1:-build}
out=demo-out
rm -rf "$out"
mkdir -p "$out"
"$build/tools/make_sample_archive" "$out/sample.erp"
echo "\$ vantrell inspect $out/sample.erp"
"$build/src/vantrell" inspect "$out/sample.erp"
