#!/usr/bin/env bash
# The window's memory at rest against an empty wx frame started the same way.
#   bench/memory_at_rest.sh PROGRAM BARE_FRAME [ROUNDS]
# Each start gets a fresh Xvfb of its own: GTK keeps the GL visuals it found on
# the root window, and a second program on the same display would load no GL
# driver. The rounds interleave the program, the bare frame and the bare frame
# with GTK's GL left on (the driver's cost on this machine, for comparison).
# Once the window is shown and its PSS has settled, the script reads
# /proc/PID/smaps_rollup and whether libLLVM is mapped.
# PSS divides each shared page among the processes that map it, so it moves
# with whatever else runs; each round's difference is taken, and RSS shown.
# Targets on the medians: the program at most 50 MB PSS, at most 10 MB above
# the bare frame of its round, no libLLVM. Exits with status 1 when one is missed.
set -euo pipefail
program=$(realpath "$1")
bare=$(realpath "$2")
rounds=${3:-5}
. "$(dirname "$0")/../scripts/wait_for.sh"

work=$(mktemp -d /tmp/sendefang-memory.XXXXXX)
xvfb_pid=
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }
rss_kb() { awk '$1 == "Rss:" { print $2 }' "/proc/$1/smaps_rollup"; }
shown() { xdotool search --all --pid "$app_pid" --onlyvisible --name . >/dev/null 2>&1; }
# Settled: two readings half a second apart within 100 kB.
settled() {
  local a b
  a=$(pss_kb "$app_pid"); sleep 0.5; b=$(pss_kb "$app_pid")
  (( a - b < 100 && b - a < 100 ))
}

# measure COMMAND...: sets kb (PSS), rss and llvm (yes|no)
measure() {
  local display
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  wait_for 10 test -s "$work/display" || { echo "memory: Xvfb gave no display within 10 s" >&2; exit 1; }
  display=:$(cat "$work/display")
  : >"$work/display"
  # The program's portable folder is a copy of its own, so nothing is left in the build.
  (cd "$work" && DISPLAY=$display exec "$@" >/dev/null 2>&1) &
  app_pid=$!
  DISPLAY=$display wait_for 20 shown ||
    { echo "memory: $1 showed no window within 20 s" >&2; exit 1; }
  sleep 1
  wait_for 10 settled || echo "memory: $1 still changed its memory after 10 s; read as it was" >&2
  kb=$(pss_kb "$app_pid")
  rss=$(rss_kb "$app_pid")
  llvm=no
  if grep -q libLLVM "/proc/$app_pid/maps"; then llvm=yes; fi
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true
  app_pid= xvfb_pid=
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

mkdir -p "$work/inst/Sendefang"
cp "$program" "$work/inst/Sendefang/"
[[ -f $(dirname "$program")/fertig.wav ]] && cp "$(dirname "$program")/fertig.wav" "$work/inst/Sendefang/"
copy=$work/inst/Sendefang/$(basename "$program")

p_kb=() b_kb=() g_kb=() d_kb=() p_rss=() b_rss=()
p_llvm=no b_llvm=no g_llvm=no
for ((r = 1; r <= rounds; r++)); do
  measure "$copy"
  p_kb+=("$kb") p_rss+=("$rss"); [[ $llvm == no ]] || p_llvm=yes
  measure "$bare"
  b_kb+=("$kb") b_rss+=("$rss"); [[ $llvm == no ]] || b_llvm=yes
  measure "$bare" --gl
  g_kb+=("$kb"); [[ $llvm == no ]] || g_llvm=yes
  d_kb+=($((p_kb[-1] - b_kb[-1])))
  echo "round $r: program $(mb "${p_kb[-1]}") MB, bare frame $(mb "${b_kb[-1]}") MB," \
       "bare frame with GTK's GL $(mb "${g_kb[-1]}") MB (RSS $(mb "${p_rss[-1]}"), $(mb "${b_rss[-1]}"))"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
p=$(median "${p_kb[@]}") b=$(median "${b_kb[@]}") g=$(median "${g_kb[@]}") d=$(median "${d_kb[@]}")
ratio=$(awk -v p="$p" -v b="$b" 'BEGIN { printf "%.2f", p / b }')
echo "memory at rest, medians of $rounds rounds: program $(mb "$p") MB PSS (libLLVM mapped: $p_llvm)," \
     "bare frame $(mb "$b") MB ($b_llvm), ratio $ratio, the program $(mb "$d") MB above the bare frame in its round;" \
     "RSS $(mb "$(median "${p_rss[@]}")") and $(mb "$(median "${b_rss[@]}")") MB;" \
     "the bare frame with GTK's GL on $(mb "$g") MB PSS ($g_llvm)"

status=0
(( p <= 50 * 1024 )) || { echo "memory: the program at rest takes more than 50 MB" >&2; status=1; }
(( d <= 10 * 1024 )) || { echo "memory: the program takes more than 10 MB above the bare frame" >&2; status=1; }
[[ $p_llvm == no ]] || { echo "memory: the program maps libLLVM" >&2; status=1; }
exit $status
