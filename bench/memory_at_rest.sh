#!/usr/bin/env bash
# The window's memory at rest against an empty wx frame started the same way.
#   bench/memory_at_rest.sh PROGRAM BARE_FRAME [ROUNDS]
# Each start gets a fresh Xvfb of its own: GTK keeps the GL visuals it found on
# the root window, and a second program on the same display would load no GL
# driver. In each round the program and the bare frame run side by side and
# are read at the same moments, ten times a fifth of a second apart, once
# both windows are shown and a second has passed; PSS divides each shared page
# among the processes that map it, so it moves with whatever else runs, and
# readings taken together see the same machine. Then the bare frame with GTK's
# GL left on shows, alone, what the driver costs.
# Reads Pss and Rss from /proc/PID/smaps_rollup and whether libLLVM is mapped,
# and names the files the program maps that the bare frame does not.
# Targets on the medians: the program at most 50 MB PSS, at most 10 MB above
# the bare frame, no libLLVM; says whether they are met and exits with status 1
# when one is missed.
set -euo pipefail
program=$(realpath "$1")
bare=$(realpath "$2")
rounds=${3:-5}
. "$(dirname "$0")/../scripts/wait_for.sh"

work=$(mktemp -d /tmp/sendefang-memory.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

field_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/smaps_rollup"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
span() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f to %.1f", lo / 1024, hi / 1024 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# start N COMMAND...: a fresh Xvfb and the command on it, its window shown; sets app_pid
start() {
  local n=$1 display; shift
  : >"$work/display$n"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display$n" 2>/dev/null &
  pids+=($!)
  wait_for 10 test -s "$work/display$n" || { echo "memory: Xvfb gave no display within 10 s" >&2; exit 1; }
  display=:$(cat "$work/display$n")
  (cd "$work" && DISPLAY=$display exec "$@" >/dev/null 2>&1) &
  app_pid=$!
  pids+=("$app_pid")
  shown() { DISPLAY=$display xdotool search --all --pid "$app_pid" --onlyvisible --name . >/dev/null 2>&1; }
  wait_for 20 shown || { echo "memory: $1 showed no window within 20 s" >&2; exit 1; }
}
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
maps_llvm() { grep -q libLLVM "/proc/$1/maps" && echo yes || echo no; }
# The files (libraries, fonts, caches) PID mapped, one a line.
mapped_files() { awk '$6 ~ /^\// { n = split($6, p, "/"); print p[n] }' "/proc/$1/maps" | sort -u; }

# The portable program runs from a copy, so nothing is left in the build.
mkdir -p "$work/inst/Sendefang"
cp "$program" "$work/inst/Sendefang/"
[[ -f $(dirname "$program")/fertig.wav ]] && cp "$(dirname "$program")/fertig.wav" "$work/inst/Sendefang/"
copy=$work/inst/Sendefang/$(basename "$program")

p_kb=() b_kb=() d_kb=() g_kb=() p_rss=() b_rss=()
p_llvm=no b_llvm=no g_llvm=no
for ((r = 1; r <= rounds; r++)); do
  start 1 "$copy"; p=$app_pid
  start 2 "$bare"; b=$app_pid
  sleep 1
  rp=() rb=() rd=()
  for ((i = 0; i < 10; i++)); do
    kp=$(field_kb "$p" Pss) kb=$(field_kb "$b" Pss)
    rp+=("$kp") rb+=("$kb") rd+=($((kp - kb)))
    sleep 0.2
  done
  p_kb+=("$(median "${rp[@]}")") b_kb+=("$(median "${rb[@]}")") d_kb+=("$(median "${rd[@]}")")
  p_rss+=("$(field_kb "$p" Rss)") b_rss+=("$(field_kb "$b" Rss)")
  [[ $(maps_llvm "$p") == no ]] || p_llvm=yes
  [[ $(maps_llvm "$b") == no ]] || b_llvm=yes
  ((r > 1)) || extra=$(comm -23 <(mapped_files "$p") <(mapped_files "$b") | grep -vx "$(basename "$copy")" | tr '\n' ' ' || true)
  stop_all

  start 3 "$bare" --gl
  sleep 1
  g_kb+=("$(field_kb "$app_pid" Pss)")
  [[ $(maps_llvm "$app_pid") == no ]] || g_llvm=yes
  stop_all
  echo "round $r: program $(mb "${p_kb[-1]}") MB, bare frame $(mb "${b_kb[-1]}") MB," \
       "difference $(mb "${d_kb[-1]}") MB (RSS $(mb "${p_rss[-1]}") and $(mb "${b_rss[-1]}") MB);" \
       "the bare frame with GTK's GL on $(mb "${g_kb[-1]}") MB"
done

p=$(median "${p_kb[@]}") b=$(median "${b_kb[@]}") d=$(median "${d_kb[@]}") g=$(median "${g_kb[@]}")
ratio=$(awk -v p="$p" -v b="$b" 'BEGIN { printf "%.2f", p / b }')
echo "memory at rest, medians of $rounds rounds: program $(mb "$p") MB PSS (libLLVM mapped: $p_llvm)," \
     "bare frame $(mb "$b") MB ($b_llvm), ratio $ratio, $(mb "$d") MB above it;" \
     "RSS $(mb "$(median "${p_rss[@]}")") and $(mb "$(median "${b_rss[@]}")") MB;" \
     "the bare frame with GTK's GL on $(mb "$g") MB PSS (libLLVM mapped: $g_llvm)"

echo "mapped by the program, not by the bare frame: ${extra:-nothing}"
echo "spread over the rounds: program $(span "${p_kb[@]}") MB, bare frame $(span "${b_kb[@]}") MB," \
     "difference $(span "${d_kb[@]}") MB"

status=0
(( p <= 50 * 1024 )) || { echo "memory: the program at rest takes more than 50 MB" >&2; status=1; }
(( d <= 10 * 1024 )) || { echo "memory: the program takes more than 10 MB above the bare frame" >&2; status=1; }
[[ $p_llvm == no ]] || { echo "memory: the program maps libLLVM" >&2; status=1; }
((status)) || echo "memory: targets met (at most 50 MB, at most 10 MB above the bare frame, no libLLVM)"
exit $status
