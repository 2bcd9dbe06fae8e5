#!/usr/bin/env bash
# Smoke test of the Windows program under Wine and Xvfb: the window appears, a
# search typed into it reaches a loopback TLS catalogue through Schannel, the
# rows appear, Space checks the focused row (the header's count changes and
# changes back on a second Space) without opening a browser, and Enter opens
# the row's page exactly once. The program runs as unpacked from the release
# archive into a folder whose name holds umlauts, and its window carries the
# program's icon.
#
# For the test only, the catalogue's host name points at 127.0.0.1 in
# /etc/hosts and the test's CA is added to the system trust store, which
# Wine's Schannel uses; both are restored on exit. Needs root.
#
#   ./scripts/windows/gui_smoke.sh               after scripts/windows/build.sh
#   ./scripts/windows/gui_smoke.sh --screenshot  also renews docs/screenshot-windows.png
#                                                and docs/screenshot-windows-release.png
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

work=$(mktemp -d /tmp/sendefang-smoke.XXXXXX)
source scripts/windows/loopback.sh
fail() {
  echo "gui_smoke: $*" >&2
  [[ -n ${wid:-} ]] && import -window "$wid" "$root/build-win/smoke-failure.png" 2>/dev/null &&
    echo "gui_smoke: the window as it was: build-win/smoke-failure.png" >&2
  echo "gui_smoke: requests seen:" >&2; cat "$work/requests.log" >&2 || true
  exit 1
}
# The catalogue: the test's own TLS server with its built-in replies.
loopback_hosts api.ardaudiothek.de
loopback_server

loopback_wine_prefix
recording_browser

# The release as a user unpacks it, into a folder whose name holds umlauts.
installed="$work/Eigene Programme (Ärger & Übermut)"
unpack_release "$installed"
start=$SECONDS
"$wine" "$installed/Sendefang/sendefang.exe" >/dev/null 2>&1 &
wid=
wait_for 60 find_window '^Sendefang' || fail "no window named Sendefang appeared"
sleep 2  # let it settle and take the focus into the search field
echo "gui_smoke: window up in $((SECONDS - start)) s"
[[ -d $installed/downloads ]] || fail "the program made no downloads folder beside its own"
# The 32-pixel icon Wine hands to X must be the build's rasterised SVG.
icon_error=$(icon_difference "$wid" 32 "$work") || fail "the window carries no 32-pixel icon"
awk -v e="${icon_error:-1}" 'BEGIN { exit !(e < 0.08) }' ||
  fail "the window's icon is not the program's (difference ${icon_error:-unknown})"
echo "gui_smoke: the window carries the program's icon (difference $icon_error)"
bounded -q 10 "the window to take the focus" xdotool windowfocus --sync "$wid" || true

lines() { grep -c "$2" "$1" 2>/dev/null || true; }
xdotool type --delay 60 "Krimi"
xdotool key Return
searched() { (($(lines "$work/requests.log" ' search$') == 1 && $(lines "$work/requests.log" ' programSet$') == 1)); }
wait_for 30 searched || fail "the search did not reach the catalogue as one search and one series request"
sleep 3  # the rows are posted to the window
grep -q "^POST /graphql " "$work/requests.log" || fail "requests went elsewhere than POST /graphql"

# Into the list by a click on the first row's title (the box stays as it is).
xdotool mousemove --window "$wid" 400 181 click 1
sleep 1
geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
width=${geometry%x*}
header() { import -window "$wid" -crop "260x48+$((width - 260))+0" +repage "$work/$1.png"; }
differs() { [[ $(compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1 || true) != 0 ]]; }
header before
xdotool key space
sleep 1.5
header checked
xdotool key space
sleep 1.5
header unchecked
differs before checked || fail "Space did not change the header's count"
differs before unchecked && fail "a second Space did not bring the count back"
[[ ! -s $work/browser.log ]] || fail "Space opened a browser: $(cat "$work/browser.log")"

xdotool key space  # checked again, as the screenshot shows it
sleep 1
xdotool key Return
opened() { [[ -s $work/browser.log ]]; }
wait_for 20 opened || fail "Enter on the focused row opened no browser"
sleep 2
[[ $(wc -l <"$work/browser.log") == 1 ]] || fail "Enter opened more than once: $(cat "$work/browser.log")"
grep -q "https://www.ardaudiothek.de/episode/" "$work/browser.log" ||
  fail "Enter opened something else: $(cat "$work/browser.log")"

import -window "$wid" "$root/build-win/smoke.png"
if [[ ${1:-} == --screenshot ]]; then
  cp "$root/build-win/smoke.png" "$root/docs/screenshot-windows.png"
  # Once more in a Wine virtual desktop, which draws the title bar with the
  # window's icon.
  "$wineserver" -k 2>/dev/null || true
  sleep 1
  "$wine" explorer /desktop=Sendefang,1280x1000 "Z:${installed//\//\\}\\Sendefang\\sendefang.exe" >/dev/null 2>&1 &
  sleep 8
  import -window root -crop 1280x1000+0+0 +repage "$root/docs/screenshot-windows-release.png"
fi
echo "gui_smoke: passed (window, search over Schannel, Space checks, Enter opens once)"
