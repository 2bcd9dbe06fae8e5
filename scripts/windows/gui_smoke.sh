#!/usr/bin/env bash
# Smoke test of the Windows program under Wine and Xvfb: the window appears, a
# search typed into it reaches a loopback TLS catalogue through Schannel, the
# rows appear, Space checks the focused row (the header's count changes and
# changes back on a second Space) without opening a browser, and Enter opens
# the row's page exactly once.
#
# For the test only, the catalogue's host name points at 127.0.0.1 in
# /etc/hosts and the test's CA is added to the system trust store, which
# Wine's Schannel uses; both are restored on exit. Needs root.
#
#   ./scripts/windows/gui_smoke.sh               after scripts/windows/build.sh
#   ./scripts/windows/gui_smoke.sh --screenshot  also renews docs/screenshot-windows.png
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

host=api.ardaudiothek.de
program=dist-win/Sendefang
[[ -f $program/sendefang.exe ]] || { echo "gui_smoke: build first (scripts/windows/build.sh)" >&2; exit 1; }
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d /tmp/sendefang-smoke.XXXXXX)
ca_link=/usr/local/share/ca-certificates/sendefang-smoke-test.crt
server_pid=
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  if [[ -f $work/hosts ]]; then cat "$work/hosts" >/etc/hosts; fi  # in place: it may be a mount
  if [[ -f $ca_link ]]; then rm -f "$ca_link"; update-ca-certificates >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "gui_smoke: $*" >&2
  [[ -n ${wid:-} ]] && import -window "$wid" "$root/build-win/smoke-failure.png" 2>/dev/null &&
    echo "gui_smoke: the window as it was: build-win/smoke-failure.png" >&2
  echo "gui_smoke: requests seen:" >&2; cat "$work/requests.log" >&2 || true
  exit 1
}
wait_for() {  # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

# A throwaway CA and the catalogue's certificate. The CA signs with RSA:
# Wine's crypt32 refuses some valid ECDSA signatures in a chain, now and then.
(cd "$work" &&
 openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem \
   -days 2 -subj "/CN=Sendefang smoke test CA" \
   -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
 openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
   -subj "/CN=$host" &&
 printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' "$host" >server.ext &&
 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
   -extfile server.ext -out server.pem) >/dev/null 2>&1
cp "$work/ca.pem" "$ca_link"
update-ca-certificates >/dev/null 2>&1
cp /etc/hosts "$work/hosts"
echo "127.0.0.1 $host" >>/etc/hosts

# The catalogue: a small TLS server of the test's own on port 443.
g++ -std=c++20 -O1 -o "$work/smoke_server" tests/windows/smoke_server.cpp -lssl -lcrypto
: >"$work/requests.log"
"$work/smoke_server" 443 "$work/server.pem" "$work/server.key" "$work/requests.log" &
server_pid=$!

# A fresh prefix, made after the CA joined the trust store; the "browser" only
# writes down what it was asked to open.
start=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1
printf '#!/bin/sh\necho "$@" >>%s/browser.log\n' "$work" >"$work/browser"
chmod +x "$work/browser"
"$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$work/browser" /f >/dev/null 2>&1
: >"$work/browser.log"
echo "gui_smoke: Wine prefix ready in $((SECONDS - start)) s"

# The portable folder, copied so that its downloads folder and settings stay here.
cp -r "$program" "$work/Sendefang"
# No FFmpeg for Windows is at hand, and this test converts nothing: a stand-in
# where an earlier start would have installed it keeps the first-start fetch away.
mkdir -p "$work/ffmpeg_bin"
printf 'MZ' >"$work/ffmpeg_bin/ffmpeg.exe"
: >"$work/ffmpeg_bin/.ffmpeg_ready"
start=$SECONDS
"$wine" "$work/Sendefang/sendefang.exe" >/dev/null 2>&1 &
wid=
find_window() { wid=$(xdotool search --onlyvisible --name '^Sendefang' 2>/dev/null | head -n1); [[ -n $wid ]]; }
wait_for 60 find_window || fail "no window named Sendefang appeared"
sleep 2  # let it settle and take the focus into the search field
echo "gui_smoke: window up in $((SECONDS - start)) s"
xdotool windowfocus --sync "$wid" 2>/dev/null || true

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
fi
echo "gui_smoke: passed (window, search over Schannel, Space checks, Enter opens once)"
