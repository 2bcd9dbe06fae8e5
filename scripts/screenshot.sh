#!/usr/bin/env bash
# Renews docs/screenshot.png under Xvfb: the real main window after a search for
# "Rock & Pop", turned to its second page (hits 51 to 100). The catalogue is
# scripted by tests/ui/screenshot_main.cpp, so no network is used.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-screenshot -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-screenshot --target window_screenshot -j"$(nproc)" >/dev/null

mkdir -p docs
display=:97
program_pid=""
out=$(mktemp)
Xvfb "$display" -screen 0 1100x830x24 >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $program_pid $xvfb_pid 2>/dev/null || true; rm -f "$out"' EXIT
sleep 1
DISPLAY=$display build-screenshot/tests/ui/window_screenshot >"$out" &
program_pid=$!
for _ in $(seq 200); do
  grep -q '^ready$' "$out" && break
  sleep 0.1
done
grep -q '^ready$' "$out" || { echo "the window never got ready" >&2; exit 1; }
# No window manager: the frame stands centred, undecorated, at 20,20.
DISPLAY=$display import -window root -crop 1060x790+20+20 +repage docs/screenshot.png
echo "wrote docs/screenshot.png"
