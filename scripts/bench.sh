#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs the catalogue benchmark.
# Usage: scripts/bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_BENCH=ON >/dev/null
cmake --build "$build" --target bench_catalogue -j2 >/dev/null
"$build/bench/bench_catalogue"
