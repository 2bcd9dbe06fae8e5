#!/usr/bin/env bash
# Renews docs/screenshot.png: the main window as it opens, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" >/dev/null
cmake --install build-release --prefix dist >/dev/null

mkdir -p docs
display=:97
Xvfb "$display" -screen 0 1100x830x24 >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$program_pid" "$xvfb_pid" 2>/dev/null || true' EXIT
sleep 1
DISPLAY=$display dist/Sendefang/sendefang &
program_pid=$!
sleep 3
DISPLAY=$display import -window root -crop 1060x790+20+20 +repage docs/screenshot.png
echo "wrote docs/screenshot.png"
