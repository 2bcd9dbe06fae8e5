#!/usr/bin/env bash
# Installs what the program needs (not the tests' packages), builds
# Sendefang into dist/ and starts it. This is the portable build (the default
# -DSENDEFANG_LAYOUT=portable, as on Windows): it keeps everything in dist/.
# The Debian package is the installed build (scripts/package-deb.sh), which
# keeps its files in the user's folders.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  ./scripts/install-deps.sh xvfb  # it starts under Xvfb below
else
  ./scripts/install-deps.sh
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_TESTS=OFF
cmake --build build-release -j"$(nproc)"
# The portable installation: dist/Sendefang/ holds the program and its chime;
# downloads/, ffmpeg_bin/ and the settings file appear beside it in dist/.
cmake --install build-release --prefix dist

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found; starting Sendefang under Xvfb on :99." >&2
  Xvfb :99 -screen 0 1280x1024x24 &
  export DISPLAY=:99
  sleep 1
fi
exec dist/Sendefang/sendefang
