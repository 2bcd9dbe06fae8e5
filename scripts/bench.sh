#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them: the catalogue
# transport against curl, an episode's download and conversion against curl
# then ffmpeg, then the window's responsiveness during a slow search and during
# a download job.
# Each exits with status 1 when it misses its target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

"$root/scripts/install-deps.sh" --tests  # the benchmarks use the tests' servers and Xvfb
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_BENCH=ON -DSENDEFANG_GUI=ON >/dev/null
cmake --build "$build" --target bench_catalogue bench_download bench_ui_responsiveness bench_ui_download -j2 >/dev/null

status=0
"$build/bench/bench_catalogue" || status=1
echo
"$build/bench/bench_download" || status=1
echo
xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bench/ui/bench_ui_responsiveness" || status=1
echo
xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bench/ui/bench_ui_download" || status=1
exit $status
