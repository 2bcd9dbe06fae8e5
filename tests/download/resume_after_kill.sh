#!/usr/bin/env bash
# A job cut off by SIGKILL goes on where it stopped. The real program, under
# an Xvfb of its own, searches a loopback catalogue, checks the one hit and
# downloads its throttled episode; killed half way, it leaves no file under
# the final name. Started again, the same job asks for the rest with a Range
# request from the part's size, and the file equals that of a job that was
# never cut off. The catalogue's host name and the test CA reach the program
# through a private mount namespace, and its port 443 is that of a private
# network namespace (root only; nothing outside them changes).
#
#   resume_after_kill.sh PROGRAM EPISODE_SERVER
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  if ((EUID != 0)); then echo "resume_after_kill: skipped, needs root for its namespaces"; exit 77; fi
  exec unshare --mount --net --propagation private "$0" --inside "$@"
fi
ip link set lo up
program=$(realpath "${2:?usage: $0 PROGRAM EPISODE_SERVER}")
server_bin=$(realpath "${3:?usage: $0 PROGRAM EPISODE_SERVER}")
host=api.ardaudiothek.de
work=$(mktemp -d /tmp/sendefang-resume-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "resume_after_kill: $*" >&2
  if [[ -n ${DISPLAY:-} ]] && import -window root "$work/failure.png" 2>/dev/null; then
    cp "$work/failure.png" "${TMPDIR:-/tmp}/resume_after_kill-failure.png"
    echo "the screen as it was: ${TMPDIR:-/tmp}/resume_after_kill-failure.png" >&2
  fi
  echo "requests seen:" >&2; cat "$work/requests.log" >&2 || true
  echo "the program's own output:" >&2; cat "$work/program.log" >&2 || true
  exit 1
}
source "$(dirname "$(realpath "$0")")/../../scripts/wait_for.sh"
# ctest stops the test after 300 s: every wait below shares what is left of
# 240 s, so a slow machine ends with the wait that ran out, not in silence.
budget_end=$((SECONDS + 240))
# Waits for a command up to SECONDS or the end of the budget; fails with WHAT.
wait_step() {  # seconds, what, command...
  local limit=$1 what=$2 left=$((budget_end - SECONDS)); shift 2
  ((left < limit)) && limit=$((left > 0 ? left : 0))
  wait_for "$limit" "$@" || fail "waited $limit s (at $SECONDS s of the test): $what"
}
# What the test is at, with the seconds since its start: ctest shows these
# lines when the test fails or runs out of time.
step() { echo "resume_after_kill: $SECONDS s: $*"; }

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Sendefang test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=$host" >/dev/null 2>&1
printf 'subjectAltName=DNS:%s\n' "$host" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
  -out server.pem >/dev/null 2>&1
# The whole folder: a mount on the bundle file alone goes when someone
# outside renews the bundle (update-ca-certificates renames over it).
mkdir certs
cat /etc/ssl/certs/ca-certificates.crt ca.pem >certs/ca-certificates.crt
mount --bind certs /etc/ssl/certs
{ cat /etc/hosts; echo "127.0.0.1 $host"; } >hosts
mount --bind hosts /etc/hosts

# 30 s of audio at 128 kbit/s (about 480 kB), served at 48 kB/s.
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=f=440:d=30 -f lavfi -i anoisesrc=d=30:a=0.05 \
  -filter_complex "[0][1]amix=inputs=2[a]" -map "[a]" -c:a libmp3lame -b:a 128k audio.mp3
size=$(stat -c %s audio.mp3)
: >requests.log
"$server_bin" 443 server.pem server.key audio.mp3 requests.log 49152 &
pids+=($!)
disown
listening() { (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; }
wait_step 20 "the catalogue server to listen" listening

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>display 2>/dev/null &
pids+=($!)
disown
wait_step 20 "Xvfb to start" test -s display
export DISPLAY=:$(cat display)
# A client must get through, or the program ends at once without a display.
display_up() { xdotool getdisplaygeometry >/dev/null 2>&1; }
wait_step 20 "Xvfb on $DISPLAY to accept a client" display_up

searches() { grep -c '^POST /graphql' requests.log || true; }
# Starts the program installed under $1 and runs one job: search, check the
# hit with Space, Ctrl+D. Sets $pid.
start_job() {
  local root=$1 before
  mkdir -p "$root/Sendefang"
  cp "$program" "$root/Sendefang/sendefang"
  "$root/Sendefang/sendefang" >>"$work/program.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  disown
  local wid=
  find_window() { wid=$(xdotool search --onlyvisible --name '^Sendefang$' 2>/dev/null | head -n1); [[ -n $wid ]]; }
  window_or_end() { find_window || ! kill -0 "$pid" 2>/dev/null; }
  wait_step 90 "a window named Sendefang ($root)" window_or_end
  [[ -n $wid ]] || fail "the program ended before its window appeared ($root)"
  sleep 1
  # --sync alone waits for the focus as long as it takes.
  bounded -q 10 "the window to take the focus" xdotool windowfocus --sync "$wid" || true
  before=$(searches)
  xdotool type --delay 40 "krimi"
  xdotool key Return
  searched() { (($(searches) > before)); }
  wait_step 20 "the search to reach the catalogue" searched
  sleep 1.5  # the hit is shown and the list has the focus
  xdotool key space
  sleep 0.5
  xdotool key ctrl+d
}
part_size() { stat -c %s "$1"/downloads/.sendefang-*.part 2>/dev/null || echo 0; }
episode() { find "$1/downloads" -maxdepth 1 -name '*.mp3' -not -name '.*' | head -n1; }
saved() { [[ -n $(episode "$1") ]]; }

# A job never cut off.
step "server and Xvfb ready; the uncut job"
start_job "$work/whole"
wait_step 60 "the uncut job to save its episode" saved "$work/whole"
kill -9 "$pid"

# The same job, killed once 40 % arrived.
step "the uncut job saved its episode; the job to cut"
start_job "$work/cut"
grown() { (($(part_size "$work/cut") >= size * 2 / 5)); }
wait_step 60 "the part to reach 40 % of $size bytes" grown
kill -9 "$pid"
sleep 1  # its ffmpeg ends once its input is gone
kept=$(part_size "$work/cut")
((kept > 0 && kept < size)) || fail "no part kept after the kill ($kept of $size bytes)"
saved "$work/cut" && fail "a file appeared under the final name before the conversion: $(episode "$work/cut")"

# Started again: the rest only.
step "killed at $kept of $size bytes; the job again"
start_job "$work/cut"
wait_step 60 "the resumed job to save its episode" saved "$work/cut"
sleep 0.5
kill -9 "$pid"
last=$(grep '^GET /audio/folge.mp3' requests.log | tail -n1)
[[ $last == "GET /audio/folge.mp3 range=$kept" ]] || fail "the resumed job asked for \"$last\", not range=$kept"
cmp "$(episode "$work/whole")" "$(episode "$work/cut")" || fail "the resumed file differs from the uncut one"
left=$(find "$work/cut/downloads" -name '.sendefang-*' | wc -l)
((left == 0)) || fail "$left temporary files left behind"
echo "resume_after_kill: passed (killed at $kept of $size bytes, resumed with range=$kept, same file)"
