#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# Safe to run again: it does nothing when everything is installed.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  zlib1g-dev libzstd-dev libssl-dev libtbb-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libimgui-dev libglfw3-dev libgl-dev libx11-dev libstb-dev libicu-dev libgtk-3-dev fonts-dejavu-core
  xvfb xauth xdotool imagemagick x11-utils xclip libgl1-mesa-dri evilwm
)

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
