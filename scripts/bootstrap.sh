#!/usr/bin/env bash
# Installs the Debian packages of the named sets, skipping those already present:
#   scripts/bootstrap.sh [build] [test] [fuzz]
#   build  building and running the program and its desktop window (`make build`, `make demo`)
#   test   the build set, plus the test libraries and the tools that drive the window under a
#          private X server (`make test`, `make bench`)
#   fuzz   the build set, plus clang 16 with libFuzzer and a symbolizer (`make fuzz`)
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
)
fuzz_packages=(
  clang-16 libclang-rt-16-dev llvm-14
)

[ $# -gt 0 ] || set -- build
packages=("${build_packages[@]}")
for set_name in "$@"; do
  case "$set_name" in
    build) ;;
    test) packages+=("${test_packages[@]}") ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    *)
      echo "bootstrap.sh: unknown package set '$set_name' (expected build, test or fuzz)" >&2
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

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
