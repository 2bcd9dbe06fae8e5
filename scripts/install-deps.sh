#!/usr/bin/env bash
# Installs everything Sendefang needs to build, run and test on Debian 12.
# Safe to run again: apt-get skips what is already there. Further package
# names given as arguments are installed the same way.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ca-certificates openssl
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev
  libgtk-3-dev
  libgtest-dev libgmock-dev
  ffmpeg curl
  xvfb xauth xdotool imagemagick
  # The resumed-download test runs the program in namespaces of its own.
  iproute2 util-linux
  # The Windows build (scripts/windows/): MinGW-w64 with posix threads, the
  # source packages' unpacker, and Wine to run the tests.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  dpkg-dev xz-utils perl wine wine64
  # The icon (SVG to PNG and .ico), the release archive and its checks,
  # and a look at whether the Windows tests' port is free.
  librsvg2-bin icoutils zip unzip iproute2
  "$@"
)

# The tests' Windows ffmpeg comes from the npm registry; a Node.js that
# brings its own npm is as good as Debian's.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
