#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them: the catalogue
# transport against curl, an episode's download and conversion against curl
# then ffmpeg and a job of eight against xargs running them one per core, then
# the window's responsiveness during a slow search and during a download job,
# then the window's memory at rest against an empty frame.
# Each prints how long it took; the whole run takes about ten minutes, most of
# it the eight episodes through the 4 MB/s line.
# Each exits with status 1 when it misses its target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

"$root/scripts/install-deps.sh" --tests  # the benchmarks use the tests' servers and Xvfb
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_BENCH=ON -DSENDEFANG_GUI=ON >/dev/null
cmake --build "$build" --target bench_catalogue bench_download bench_ui_responsiveness bench_ui_download \
  sendefang bench_bare_frame -j2 >/dev/null

status=0
timed() {
  local start=$SECONDS
  "$@" || status=1
  echo "($(basename "${!#}") took $((SECONDS - start)) s)"
  echo
}
timed "$build/bench/bench_catalogue"
timed "$build/bench/bench_download"
timed xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bench/ui/bench_ui_responsiveness"
timed xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bench/ui/bench_ui_download"
timed "$root/bench/memory_at_rest.sh" "$build/Sendefang/sendefang" "$build/bench/ui/bench_bare_frame"
exit $status
