#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer into a folder, from Debian's source package of the version
# that is installed:
#   scripts/tbb_tsan.sh PREFIX [JOBS]
# ThreadSanitizer only sees the order that the pool's scheduler gives (a task handed to a worker,
# stolen, joined) when the library is instrumented too; the packaged one is not. The same version
# as the installed headers keeps the TSAN tree on the code the other builds run. Does nothing when
# PREFIX already holds this version built the same way. Needs a deb-src entry and dpkg-dev
# (scripts/bootstrap.sh tsan adds both).
set -euo pipefail

prefix=${1:?usage: tbb_tsan.sh PREFIX [JOBS]}
jobs=${2:-$(nproc)}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work="$prefix.work"

source_package=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
version=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
# Everything that changes the build; a stamp that differs means build again.
configure=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF -DTBB_STRICT=OFF
  # GCC warns that it cannot instrument atomic_thread_fence; oneTBB's own -Werror would stop.
  -DCMAKE_CXX_FLAGS=-Wno-error=tsan
)
stamp="$prefix/.built"
wanted="$source_package $version ${configure[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

echo "Building $source_package $version with ThreadSanitizer into $prefix"
# Only what an install of ours puts there goes: PREFIX may be a folder given by hand.
rm -rf "$work" "$stamp" "$prefix/lib" "$prefix/include" "$prefix/share"
mkdir -p "$work"
(
  cd "$work"
  # --only-source: the name is the source package's, not a binary's of the same name.
  apt-get source -q --only-source "$source_package=$version" >source.log 2>&1 || {
    cat source.log >&2
    exit 1
  }
)
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$source_package-*" | head -n 1)
[ -n "$tree" ] || { echo "tbb_tsan.sh: no unpacked $source_package source in $work" >&2; exit 1; }
cmake -S "$tree" -B "$work/build" "${configure[@]}" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
  tail -n 50 "$work/build.log" >&2
  exit 1
}
cmake --install "$work/build" >/dev/null
echo "$wanted" >"$stamp"
rm -rf "$work"
