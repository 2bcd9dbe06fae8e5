#!/usr/bin/env bash
# A whole job of the Windows program under Wine and Xvfb, with a real ffmpeg:
# the program built for this test fetches FFmpeg at its first start from a
# loopback TLS host (an archive holding the tests' Windows ffmpeg.exe in a
# sub-folder, scripts/windows/test-ffmpeg.sh), behind "FFmpeg einrichten",
# unpacks it and opens its window; a search gives three episodes served by the
# same host (an mp3, an m4a and an ogg source; titles with umlauts, an emoji
# and characters Windows forbids in names); Space checks each row and Ctrl+D
# saves them into a folder whose path holds umlauts and a blank, once as mp3,
# once as m4a, once as ogg; ffprobe checks each file's codec, bitrate and
# tags. A second start fetches nothing and shows no dialog.
#
# For the test only, the host names point at 127.0.0.1 in /etc/hosts and the
# test's CA joins the system trust store (scripts/windows/loopback.sh). Needs root.
#
#   ./scripts/windows/job_test.sh   after scripts/windows/build.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

program=build-win/win/tests/windows/Sendefang
archive=build-win/job-files/ffmpeg-4.1-win64-static.zip
[[ -f $program/sendefang.exe && -f $archive ]] || { echo "job_test: build first (scripts/windows/build.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/sendefang-job.XXXXXX)
source scripts/windows/loopback.sh
began=$SECONDS
fail() {
  echo "job_test: $*" >&2
  import -window root "$root/build-win/job-failure.png" 2>/dev/null &&
    echo "job_test: the screen as it was: build-win/job-failure.png" >&2
  echo "job_test: requests seen:" >&2; cat "$work/requests.log" >&2 || true
  exit 1
}
step() { echo "job_test: $* ($((SECONDS - began)) s)"; }

# What the host serves: the archive, three sources of a few seconds of noise
# (so the encoders use the bitrate they are given), and the catalogue.
files=$work/files
mkdir -p "$files"
cp "$archive" "$files/"
noise=(-f lavfi -i "anoisesrc=d=5:c=pink:a=0.4" -f lavfi -i "sine=f=440:d=5" -filter_complex amix=inputs=2 -ac 2 -ar 44100)
ffmpeg -nostdin -loglevel error "${noise[@]}" -c:a libmp3lame -b:a 128k "$files/quelle1.mp3"
ffmpeg -nostdin -loglevel error "${noise[@]}" -c:a aac -b:a 128k "$files/quelle2.m4a"
ffmpeg -nostdin -loglevel error "${noise[@]}" -c:a libvorbis -b:a 128k "$files/quelle3.ogg"

show="Hörspiel-Zeit"
station="WDR 5"
date=2026-03-04
titles=('Größe: Teil 1/3' 'Nachtfahrt 🎧 "Live" <Bühne>' 'Wer? Was* Wo|Wie\Ende')
# The names the program gives them: Windows' forbidden characters become "_".
names=('Größe_ Teil 1_3' 'Nachtfahrt 🎧 _Live_ _Bühne_' 'Wer_ Was_ Wo_Wie_Ende')
json_text() { local t=${1//\\/\\\\}; printf '"%s"' "${t//\"/\\\"}"; }
sources=(quelle1.mp3 quelle2.m4a quelle3.ogg)
{
  printf '{"search":{"items":{"nodes":['
  for i in 0 1 2; do
    ((i)) && printf ','
    printf '{"id":"job%d","title":%s,"publishDate":"%sT05:06:07+01:00","duration":5,' "$i" "$(json_text "${titles[i]}")" "$date"
    printf '"sharingUrl":"https://www.ardaudiothek.de/episode/job%d","audios":[{"url":"https://media.sendefang.test/%s"}],' "$i" "${sources[i]}"
    printf '"programSet":{"title":"%s","publicationService":{"title":"%s","organizationName":"%s"}}}' "$show" "$station" "$station"
  done
  printf ']},"programSets":{"nodes":[]}}}'
} >"$files/search.json"

loopback_hosts api.ardaudiothek.de ffmpeg.sendefang.test media.sendefang.test
loopback_server "$files"
loopback_wine_prefix

# The program folder under a name with umlauts; the remembered download
# folder holds umlauts and a blank. No ffmpeg is on Wine's PATH.
installed="$work/Prüfstand"
target="$work/Hörspiele für unterwegs"
mkdir -p "$installed" "$target"
cp -r "$program" "$installed/Sendefang"
cp dist-win/Sendefang/fertig.wav "$installed/Sendefang/"
win_target="Z:${target//\//\\}"
printf '[Settings]\r\ndownload_dir = %s\r\n\r\n' "$win_target" >"$installed/Sendefang-config.ini"

# The first start: the dialog, the fetch, the unpacking, the marker, the window.
"$wine" "$installed/Sendefang/sendefang.exe" >/dev/null 2>&1 &
wait_for 60 find_window '^FFmpeg einrichten' || fail "no dialog named \"FFmpeg einrichten\" appeared"
step "the first start shows \"FFmpeg einrichten\""
wait_for 120 find_window '^Sendefang$' || fail "no window named Sendefang appeared after the fetch"
main=$wid
step "the window is up after the fetch"
[[ $(grep -c '^GET /ffmpeg-4.1-win64-static.zip ' "$work/requests.log") == 1 ]] || fail "the archive was not fetched once"
[[ -f $installed/ffmpeg_bin/.ffmpeg_ready ]] || fail "no marker ffmpeg_bin/.ffmpeg_ready"
unzip -p "$archive" ffmpeg-4.1-win64-static/bin/ffmpeg.exe | cmp -s - "$installed/ffmpeg_bin/ffmpeg-4.1-win64-static/bin/ffmpeg.exe" ||
  fail "ffmpeg_bin does not hold the archive's ffmpeg.exe"
sleep 2
bounded -q 10 "the window to take the focus" xdotool windowfocus --sync "$main" || true

# The search: three rows.
xdotool type --delay 60 "Krimi"
xdotool key Return
searched() { (($(grep -c ' search$' "$work/requests.log") == 1)); }
wait_for 30 searched || fail "the search did not reach the catalogue"
sleep 3
# Each row checked with Space, from the first row down.
xdotool mousemove --window "$main" 400 181 click 1
sleep 1
for row in 1 2 3; do
  xdotool key space
  sleep 0.7
  ((row < 3)) && xdotool key Down && sleep 0.5
done

# ffprobe's view of a file: codec, the stream's bitrate, the four tags
# (ogg carries them on the stream, the others on the container).
probe() {  # file, entry
  ffprobe -v error -select_streams a:0 -show_entries "stream=codec_name,bit_rate:stream_tags:format_tags" \
    -of default=noprint_wrappers=1 "$1" | sed -n "s/^\(TAG:\)\{0,1\}$2=//Ip" | head -n1
}
# Runs a job in the format the format field shows and checks its files.
job() {  # extension, codec, lowest bitrate, highest bitrate
  local ext=$1 codec=$2 low=$3 high=$4 start=$SECONDS i file rate
  xdotool mousemove --window "$main" 400 194 click 1  # back into the list, on a row's title
  sleep 0.5
  xdotool key ctrl+d
  ended() { find_window '^(Downloads fertig|Download-Fehler|Fehler|Hinweis)$'; }
  wait_for 180 ended || fail "the $ext job did not end with its summary"
  [[ $(xdotool getwindowname "$wid") == "Downloads fertig" ]] ||
    fail "the $ext job showed a box \"$(xdotool getwindowname "$wid")\" instead of its summary"
  bounded -q 10 "the window to take the focus" xdotool windowfocus --sync "$wid" || true
  sleep 0.5
  xdotool key Return
  wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Downloads fertig$' >/dev/null 2>&1" ||
    fail "the summary box did not close"
  for i in 0 1 2; do
    file="$target/$show - ${names[i]} ($date).$ext"
    [[ -s $file ]] || fail "no file '$(basename "$file")'; the folder holds: $(ls "$target")"
    [[ $(probe "$file" codec_name) == "$codec" ]] || fail "$file: codec $(probe "$file" codec_name), not $codec"
    rate=$(probe "$file" bit_rate)
    ((rate >= low && rate <= high)) || fail "$file: bitrate $rate, not within $low..$high"
    [[ $(probe "$file" title) == "${titles[i]}" ]] || fail "$file: title tag '$(probe "$file" title)'"
    [[ $(probe "$file" album) == "$show" ]] || fail "$file: album tag '$(probe "$file" album)'"
    [[ $(probe "$file" artist) == "$station" ]] || fail "$file: artist tag '$(probe "$file" artist)'"
    [[ $(probe "$file" date) == "$date" ]] || fail "$file: date tag '$(probe "$file" date)'"
  done
  [[ $(ls "$target" | grep -c "\.$ext\$") == 3 ]] || fail "more than three .$ext files: $(ls "$target")"
  step "three $ext files ($codec, 192 kbit/s, tagged) in $((SECONDS - start)) s"
}
# The format field: a click opens its list, Down and Return take the next entry.
next_format() {
  xdotool mousemove --window "$main" 75 650 click 1
  sleep 0.7
  xdotool key Down Return
  sleep 0.7
}
job mp3 mp3 192000 192000
next_format
job m4a aac 150000 200000
next_format
job ogg vorbis 192000 192000
[[ $(grep -c '^GET /quelle' "$work/requests.log") == 9 ]] || fail "not every episode was fetched once per job"
if [[ ${1:-} == --screenshot ]]; then
  import -window "$main" "$root/docs/screenshot-windows-job.png"
fi

# The second start: the marker is there, so no fetch and no dialog.
"$wineserver" -k 2>/dev/null || true
sleep 1
"$wine" "$installed/Sendefang/sendefang.exe" >/dev/null 2>&1 &
dialog_seen=0
deadline=$((SECONDS + 60))
until find_window '^Sendefang$'; do
  find_window '^FFmpeg einrichten' && dialog_seen=1
  ((SECONDS < deadline)) || fail "the second start opened no window"
  sleep 0.2
done
sleep 2
find_window '^FFmpeg einrichten' && dialog_seen=1
((dialog_seen == 0)) || fail "the second start showed \"FFmpeg einrichten\""
[[ $(grep -c '^GET /ffmpeg' "$work/requests.log") == 1 ]] || fail "the second start fetched the archive again"
step "passed: the second start fetched nothing and showed no dialog"
