# Shared by the scripts that run the Windows program under Wine (gui_smoke.sh,
# job_test.sh), sourced after `set -euo pipefail` with
# $work set: a fresh Wine prefix, the release as a user unpacks it, and for
# the tests the program's host names pointing at 127.0.0.1 in /etc/hosts, a
# throwaway CA in the system trust store (which Wine's Schannel uses) and a
# TLS server of the test's own on port 443. All is undone on exit. Needs root.

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
ca_link=/usr/local/share/ca-certificates/sendefang-$(basename "$0" .sh).crt
server_pid=
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

loopback_cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  if [[ -f $work/hosts ]]; then cat "$work/hosts" >/etc/hosts; fi  # in place: it may be a mount
  if [[ -f $ca_link ]]; then rm -f "$ca_link"; update-ca-certificates >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap loopback_cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"

# The CA and one certificate for all the given host names; they resolve to
# 127.0.0.1 until the test ends. The CA signs with RSA: Wine's crypt32
# refuses some valid ECDSA signatures in a chain, now and then.
loopback_hosts() {  # host...
  local names="" h
  for h in "$@"; do names+="${names:+,}DNS:$h"; done
  (cd "$work" &&
   openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem \
     -days 2 -subj "/CN=Sendefang test CA" \
     -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
     -subj "/CN=$1" &&
   printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' "$names" >server.ext &&
   openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
     -extfile server.ext -out server.pem) >/dev/null 2>&1
  cp "$work/ca.pem" "$ca_link"
  update-ca-certificates >/dev/null 2>&1
  cp /etc/hosts "$work/hosts"
  for h in "$@"; do echo "127.0.0.1 $h" >>/etc/hosts; done
}

# The server (tests/windows/smoke_server.cpp) on port 443, logging each
# request to $work/requests.log; a folder makes it serve files and replies.
listening() { ss -ltnpH 'sport = :443' | grep -q "${1:-}"; }  # looks without connecting
loopback_server() {  # [folder]
  g++ -std=c++20 -O1 -o "$work/smoke_server" tests/windows/smoke_server.cpp -lssl -lcrypto
  : >"$work/requests.log"
  # Other tests on this machine may take the port now and then: wait until
  # it is free and try again if another one was quicker.
  local deadline=$((SECONDS + 300))
  while ((SECONDS < deadline)); do
    wait_for 300 bash -c "$(declare -f listening); ! listening" || break
    "$work/smoke_server" 443 "$work/server.pem" "$work/server.key" "$work/requests.log" "$@" 2>/dev/null &
    server_pid=$!
    wait_for 5 listening "pid=$server_pid," && return 0
    kill "$server_pid" 2>/dev/null || true
    server_pid=
  done
  echo "$(basename "$0" .sh): port 443 stays taken by another program" >&2
  exit 1
}

# A fresh prefix, made after the CA joined the trust store.
loopback_wine_prefix() {
  local start=$SECONDS
  "$wine" wineboot -i >/dev/null 2>&1
  echo "$(basename "$0" .sh): Wine prefix ready in $((SECONDS - start)) s"
}

# Wine's "browser": it only writes down what it was asked to open, a line
# each, into $work/browser.log (empty to begin with).
recording_browser() {
  printf '#!/bin/sh\necho "$@" >>%s/browser.log\n' "$work" >"$work/browser"
  chmod +x "$work/browser"
  "$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$work/browser" /f >/dev/null 2>&1
  : >"$work/browser.log"
}

# The id of the first visible window whose title matches, in $wid.
find_window() {  # title pattern
  wid=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
  [[ -n $wid ]]
}

# The release archive as a user unpacks it, into a folder; a stand-in where
# an earlier start would have installed FFmpeg keeps the first-start fetch
# away (job_test.sh runs the fetch and real conversions).
unpack_release() {  # folder
  local release
  release=$(ls dist-win/Sendefang-*-win64.zip 2>/dev/null | head -n1)
  [[ -n $release ]] || { echo "$(basename "$0" .sh): build first (scripts/windows/build.sh)" >&2; exit 1; }
  mkdir -p "$1/ffmpeg_bin"
  unzip -q "$release" -d "$1"
  printf 'MZ' >"$1/ffmpeg_bin/ffmpeg.exe"
  : >"$1/ffmpeg_bin/.ffmpeg_ready"
}

# How far the window's icon of SIZE pixels, as Wine hands it to X
# (_NET_WM_ICON: width, height, ARGB pixels, for each size), is from the
# build's rasterised SVG: the RMSE from 0 to 1; fails when it has no such size.
icon_difference() {  # window id, size, work folder
  local wid=$1 size=$2 work=$3
  xprop -id "$wid" -notype 32c _NET_WM_ICON | sed 's/^[^=]*= *//' | tr -d ' ' | tr ',' '\n' |
    awk -v size="$size" '
      { n[NR] = $1 }
      END {
        for (i = 1; i + 1 <= NR; i += 2 + n[i] * n[i + 1]) {
          if (n[i] != size || n[i + 1] != size) continue
          print "P3", size, size, 255
          for (j = i + 2; j < i + 2 + size * size; j++) {
            p = n[j]; a = int(p / 16777216) % 256
            printf "%d %d %d\n", int(p / 65536) % 256 * a / 255, int(p / 256) % 256 * a / 255, p % 256 * a / 255
          }
          found = 1; exit
        }
      }
      END { exit !found }' >"$work/icon.ppm" || return 1
  /usr/bin/convert "build-win/win/icon/sendefang-$size.png" -background black -flatten "$work/want.ppm"
  compare -metric RMSE "$work/want.ppm" "$work/icon.ppm" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p' || true
}
