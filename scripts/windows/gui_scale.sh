#!/usr/bin/env bash
# The Windows program at 150 % under Wine and Xvfb, on a screen of 1920 by
# 1080 pixels, as most such laptops are set up. The program starts once at
# 96 dpi and once at 144 dpi (Wine's LogPixels, in a prefix of the test's
# own): at 144 its window must be half as wide again, fit on the screen, and
# carry the program's 48-pixel icon (not a stretched 32-pixel one); then a
# search for "Rock & Pop" against a loopback catalogue fills the list, two
# rows are checked, Enter opens the fourth row's page, and the window is
# photographed for a look (build-win/scale-150.png).
#
# Wine gives every monitor the same scale, so a move to a monitor of another
# scale cannot happen here. At each scale the window's own check
# (tests/windows/window_scale_check.cpp, built by build.sh with its tests)
# gives its frame such a change as the toolkit handles WM_DPICHANGED (Wine 8
# lacks the awareness under which the toolkit takes the message itself, so
# the check calls what the toolkit would) and sees the frame stay inside the
# work area; on a 1280 by 1024 frame it sees the list's status column in
# view without scrolling sideways. Its logs land in
# build-win/window_scale_check-96.log and -144.log.
#
# For the test only, the catalogue's host name points at 127.0.0.1 in
# /etc/hosts and the test's CA is added to the system trust store; both are
# restored on exit. Needs root.
#
#   ./scripts/windows/gui_scale.sh               after scripts/windows/build.sh
#   ./scripts/windows/gui_scale.sh --screenshot  also renews docs/screenshot-windows-150.png
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
screen_w=1920 screen_h=1080

if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 ${screen_w}x${screen_h}x24" "$0" "$@"
fi

check=$root/build-win/win/tests/windows/window_scale_check.exe
[[ -f $check ]] || { echo "gui_scale: no $check: scripts/windows/build.sh builds it with its tests" >&2; exit 1; }

work=$(mktemp -d /tmp/sendefang-scale.XXXXXX)
source scripts/windows/loopback.sh
fail() {
  echo "gui_scale: $*" >&2
  [[ -n ${wid:-} ]] && import -window "$wid" "$root/build-win/scale-failure.png" 2>/dev/null &&
    echo "gui_scale: the window as it was: build-win/scale-failure.png" >&2
  exit 1
}

# A catalogue with real-looking data: more hits than fit on a small screen,
# long titles, an ampersand, umlauts, lengths over an hour.
replies=$work/replies
mkdir -p "$replies"
episode() {  # id title date seconds show station
  printf '{"id":"%s","title":"%s","publishDate":"%sT06:00:00+02:00","duration":%s,' "$1" "$2" "$3" "$4"
  printf '"sharingUrl":"https://www.ardaudiothek.de/episode/%s","audios":[{"url":"https://media.example/%s.mp3"}],' "$1" "$1"
  printf '"programSet":{"title":"%s","publicationService":{"title":"%s","organizationName":""}}}' "$5" "$6"
}
{
  printf '{"search":{"items":{"nodes":['
  episode r1 "Rock & Pop: Die 100 besten Alben der Siebziger – Teil 3" 2023-09-30 3909 "Rock & Pop" "SWR3"
  printf ','; episode r2 "Von Woodstock bis Wacken: Wie Festivals die Musik verändert haben" 2023-09-28 2712 "Musikszene" "Bayern 2"
  printf ','; episode r3 "Fleetwood Mac & die Kunst, sich zu trennen" 2023-09-26 1805 "Rock & Pop" "SWR3"
  printf ','; episode r4 "Die Geschichte des Krautrock – Can, Neu! & Kraftwerk" 2023-09-21 3540 "Zeitzeichen" "WDR 5"
  printf ','; episode r5 "Rock & Pop aus der DDR: Puhdys, Karat, City" 2023-09-15 2455 "MDR Kultur Feature" "MDR Kultur"
  printf ','; episode r6 "Queen – Bohemian Rhapsody: Sechs Minuten, die alles änderten" 2023-09-09 1322 "Das Lied" "NDR Info"
  printf ','; episode r7 "Nachtmix: Neue Platten von PJ Harvey, The National & Wilco" 2023-09-02 7200 "Nachtmix" "Bayern 2"
  printf ','; episode r8 "Rock & Pop im Radio – 50 Jahre Hitparaden" 2023-08-27 2980 "Zeitfragen" "Deutschlandfunk Kultur"
  printf ']},"programSets":{"nodes":[{"id":"set1","title":"Rock & Pop"}]}}}'
} >"$replies/search.json"
{
  printf '{"programSet":{"title":"Rock & Pop – Die Sendung","publicationService":{"title":"SWR3","organizationName":""},"items":{"nodes":['
  episode s1 "Rock & Pop Spezial: Die Beatles & die Stones – eine Rivalität, die keine war" 2023-09-29 5405 "Rock & Pop – Die Sendung" "SWR3"
  printf ','; episode s2 "Grunge aus Seattle: Nirvana, Pearl Jam & Soundgarden" 2023-09-22 3610 "Rock & Pop – Die Sendung" "SWR3"
  printf ','; episode s3 "Britpop: Blur gegen Oasis – wer gewann den Sommer 1995?" 2023-09-15 3590 "Rock & Pop – Die Sendung" "SWR3"
  printf ','; episode s4 "Frauen im Rock: Patti Smith, Debbie Harry, Chrissie Hynde" 2023-09-08 3655 "Rock & Pop – Die Sendung" "SWR3"
  printf ','; episode s5 "Unplugged: Wenn die Verstärker schweigen" 2023-09-01 3420 "Rock & Pop – Die Sendung" "SWR3"
  printf ','; episode s6 "Die Neue Deutsche Welle – Ideal, Trio & Nena" 2023-08-25 3560 "Rock & Pop – Die Sendung" "SWR3"
  printf ']}}}'
} >"$replies/programSet.json"
loopback_hosts api.ardaudiothek.de
loopback_server "$replies"
loopback_wine_prefix

recording_browser

installed="$work/Programme (Größe 150 %)"
unpack_release "$installed"
exe="$installed/Sendefang/sendefang.exe"

# Starts the program, waits for its window; its size into $width, $height.
start_program() {
  wid=
  "$wine" "$exe" >/dev/null 2>&1 &
  wait_for 60 find_window '^Sendefang' || fail "no window named Sendefang appeared ($1)"
  sleep 2
  local geometry
  geometry=$(xdotool getwindowgeometry "$wid")
  position=$(sed -n 's/.*Position: \([0-9-]*,[0-9-]*\).*/\1/p' <<<"$geometry")
  size=$(sed -n 's/.*Geometry: //p' <<<"$geometry")
  width=${size%x*} height=${size#*x}
  echo "gui_scale: at $1 the window is ${width}x$height at $position"
}
stop_program() {
  "$wineserver" -k 2>/dev/null || true
  sleep 1
}
# The window's own check at the prefix's scale.
scale_check() {  # dpi
  local log=$root/build-win/window_scale_check-$1.log
  if "$wine" "$check" --gtest_brief=1 </dev/null 2>&1 | tr -d '\r' >"$log"; then
    sed -n 's/^\(.* dpi.*\)$/gui_scale:   \1/p' "$log"
    echo "gui_scale: at $1 dpi the frame stays inside the work area when the scale changes, and the status column in view"
  else
    grep -vE '^\[ +(RUN|OK) +\]' "$log" | head -n 60 >&2
    fail "the window's check at $1 dpi failed (build-win/window_scale_check-$1.log)"
  fi
  stop_program
}

start_program "96 dpi"
width_96=$width height_96=$height
stop_program
scale_check 96
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
stop_program
scale_check 144
start_program "144 dpi"

# Half as wide again (it has the room), no higher than the screen, on it.
awk -v a="$width" -v b="$width_96" 'BEGIN { r = a / b; exit !(r > 1.45 && r < 1.55) }' ||
  fail "at 150 % the window is ${width} pixels wide, at 100 % ${width_96}: not half as wide again"
((height > height_96)) || fail "at 150 % the window is no higher (${height}) than at 100 % (${height_96})"
x=${position%,*} y=${position#*,}
((x >= 0 && y >= 0 && x + width <= screen_w && y + height <= screen_h)) ||
  fail "the window (${width}x$height at $position) does not fit on the ${screen_w}x$screen_h screen"

# At 144 dpi the system's large icon is 48 pixels: Wine hands the window's
# icons to X (_NET_WM_ICON), and the 48-pixel one must be the build's own
# rasterised SVG at that size, not a smaller one stretched.
icon_error=$(icon_difference "$wid" 48 "$work") || fail "at 150 % the window carries no 48-pixel icon"
awk -v e="${icon_error:-1}" 'BEGIN { exit !(e < 0.08) }' ||
  fail "at 150 % the window's 48-pixel icon is not the program's (difference ${icon_error:-unknown})"
echo "gui_scale: at 150 % the window carries the program's 48-pixel icon (difference $icon_error)"

# A search, two checked rows, a row's page opened: the window as it is used.
bounded -q 10 "the window to take the focus" xdotool windowfocus --sync "$wid" || true
xdotool type --delay 60 "Rock & Pop"
xdotool key Return
searched() { (($(grep -c ' programSet$' "$work/requests.log" 2>/dev/null || true) == 1)); }
wait_for 30 searched || fail "the search did not reach the catalogue"
sleep 3
# Into the list by a click on the first row's title (where the smoke test
# clicks at 100 %, half as far again).
xdotool mousemove --window "$wid" 600 271 click 1
sleep 1
xdotool key space Down Down space Down Return
opened() { [[ -s $work/browser.log ]]; }
wait_for 20 opened || fail "Enter on the fourth row opened no browser"
grep -q "https://www.ardaudiothek.de/episode/r4" "$work/browser.log" ||
  fail "Enter opened something else than the fourth row: $(cat "$work/browser.log")"
sleep 2
import -window "$wid" "$root/build-win/scale-150.png"
[[ ${1:-} == --screenshot ]] && cp "$root/build-win/scale-150.png" "$root/docs/screenshot-windows-150.png"
echo "gui_scale: passed (window ${width_96}x$height_96 at 100 %, ${width}x$height at 150 %, icon, search)"
