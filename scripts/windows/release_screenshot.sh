#!/usr/bin/env bash
# Renews docs/screenshot-windows-release.png: the program as unpacked from the
# release archive into a folder whose name holds umlauts, running in a Wine
# virtual desktop under Xvfb, which draws the title bar with the window's icon.
# Needs no network: a stand-in FFmpeg keeps the first-start fetch away.
#
#   ./scripts/windows/release_screenshot.sh   after scripts/windows/build.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi
release=$(ls dist-win/Sendefang-*-win64.zip 2>/dev/null | head -n1)
[[ -n $release ]] || { echo "release_screenshot: build first (scripts/windows/build.sh)" >&2; exit 1; }
work=$(mktemp -d /tmp/sendefang-shot.XXXXXX)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT

"$wine" wineboot -i >/dev/null 2>&1
installed="$work/Hörspiel-Werkzeuge"
mkdir -p "$installed/ffmpeg_bin"
unzip -q "$release" -d "$installed"
printf 'MZ' >"$installed/ffmpeg_bin/ffmpeg.exe"
: >"$installed/ffmpeg_bin/.ffmpeg_ready"
folder="Z:${installed//\//\\}\\Sendefang"

desktop=(explorer "/desktop=Sendefang,1600x1000")
"$wine" "${desktop[@]}" "$folder\\sendefang.exe" >/dev/null 2>&1 &
sleep 8
import -window root "$root/docs/screenshot-windows-release.png"
echo "release_screenshot: docs/screenshot-windows-release.png"
