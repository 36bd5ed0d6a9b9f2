#!/usr/bin/env bash
# Installs the Debian packages of the named sets, skipping those already present:
#   scripts/bootstrap.sh [build] [test] [fuzz] [tsan]
#   build  building and running the program and its desktop window (`make build`, `make demo`)
#   test   the build set, plus the test libraries, the tools that drive the window under a
#          private X server and clang 16 (`make test`, `make bench`)
#   fuzz   the build set, plus clang 16 with libFuzzer and a symbolizer (`make fuzz`)
#   tsan   the test set, plus oneTBB built with ThreadSanitizer from Debian's source package of
#          the installed version, into $VANTRELL_TSAN_TBB (default build-tsan/tbb-tsan) for
#          `make test-tsan`; a deb-src entry for the archive the installed libtbb-dev comes from
#          is added when apt has none
# No name means build. The sets are split so that a first `make demo` does not wait for a second
# compiler, an X server and an image toolkit that only the tests and fuzzing use.
# Safe to run again: it does nothing when everything is installed.
set -euo pipefail

build_packages=(
  build-essential cmake make pkg-config
  zlib1g-dev libzstd-dev libssl-dev libtbb-dev libcli11-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev libicu-dev libgtk-3-dev fonts-dejavu-core
  # The window draws with OpenGL: without a driver it cannot open on a display that has no
  # GPU, and Mesa's software one is the driver every machine can use.
  libgl1-mesa-dri
)
test_packages=(
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libx11-dev
  xvfb xauth xdotool imagemagick x11-utils xclip evilwm
  # A test compiles the executables' operator new with clang too, under each sanitizer.
  clang-16
)
fuzz_packages=(
  clang-16 libclang-rt-16-dev llvm-14
)
# apt-get source unpacks and patches with dpkg-source.
tsan_packages=(
  dpkg-dev
)

[ $# -gt 0 ] || set -- build
packages=("${build_packages[@]}")
tsan=0
for set_name in "$@"; do
  case "$set_name" in
    build) ;;
    test) packages+=("${test_packages[@]}") ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    tsan)
      packages+=("${test_packages[@]}" "${tsan_packages[@]}")
      tsan=1
      ;;
    *)
      echo "bootstrap.sh: unknown package set '$set_name' (expected build, test, fuzz or tsan)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$tsan" -eq 1 ] || exit 0

root=$(cd "$(dirname "$0")/.." && pwd)
source_package=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
version=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
if ! apt-cache showsrc --only-source "$source_package" 2>/dev/null | grep -qxF "Version: $version"; then
  # The source comes from the archive, suite and component that apt installed libtbb-dev's
  # version from (`apt-cache policy`), signed by the key that entry already names, so apt sees
  # no second opinion on the same archive. One file of our own: running again rewrites it.
  origin=$(apt-cache policy libtbb-dev | awk -v v="$version" '
    $1 == "***" { here = ($2 == v); next }
    $1 ~ /^[0-9]/ && NF == 2 { here = ($1 == v); next }
    here && $2 ~ /:\/\// { split($3, sc, "/"); print $2, sc[1], sc[2]; exit }')
  read -r uri suite component <<<"$origin"
  if [ -z "${uri:-}" ] || [ -z "${component:-}" ]; then
    echo "bootstrap.sh: cannot tell which archive libtbb-dev $version comes from" >&2
    exit 1
  fi
  # Signed-By of the existing entry for this archive: a deb822 stanza or a one-line entry.
  lists=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && lists+=("$f")
  done
  signed_by=$(awk -v uri="${uri%/}" '
    function strip(u) { sub(/\/$/, "", u); return u }
    FNR == 1 || /^[ \t]*$/ { if (hit && key != "") { print key; done = 1; exit } hit = 0; key = "" }
    /^[ \t]*$/ { next }
    /^URIs:/ { for (i = 2; i <= NF; i++) if (strip($i) == uri) hit = 1 }
    /^Signed-By:/ { key = $2 }
    /^deb[ \t]/ && match($0, /signed-by=[^] \t]+/) {
      k = substr($0, RSTART + 10, RLENGTH - 10)
      for (i = 2; i <= NF; i++) if (strip($i) == uri) { print k; done = 1; exit }
    }
    END { if (!done && hit && key != "") print key }' "${lists[@]}" | head -n 1)
  entry="Types: deb-src
URIs: $uri
Suites: $suite
Components: $component${signed_by:+
Signed-By: $signed_by}"
  echo "Adding a deb-src entry for $uri $suite $component"
  printf '%s\n' "$entry" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/vantrell-deb-src.sources >/dev/null
  "${sudo_cmd[@]}" apt-get update -q
fi
bash "$root/scripts/tbb_tsan.sh" "${VANTRELL_TSAN_TBB:-$root/build-tsan/tbb-tsan}" "${VANTRELL_JOBS:-$(nproc)}"
