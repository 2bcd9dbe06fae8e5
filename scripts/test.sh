#!/usr/bin/env bash
# Installs everything the tests and the Windows build need
# (scripts/install-deps.sh --tests), builds everything and runs every test:
# the whole suite (window tests under Xvfb), then the toolkit-free tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target for a minute, then the Windows build and its tests under Wine.
# Each phase's time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

run_start=$SECONDS
phase_start=$SECONDS
phase() { echo "test.sh: $1 took $((SECONDS - phase_start)) s (the run so far: $((SECONDS - run_start)) s)"; phase_start=$SECONDS; }

# The Windows libraries (scripts/windows/build-deps.sh, built once into
# /var/cache/sendefang-win/) need nothing of the Linux build: once their
# compilers are there they build at the lowest priority, first while apt
# fetches and unpacks the rest, which leaves the cores idle, then in what the
# Linux phases leave.
./scripts/install-deps.sh --windows-libraries
phase "install-deps for the Windows libraries"
windeps_log=$(mktemp /tmp/sendefang-windeps.XXXXXX)
nice -n 19 ./scripts/windows/build-deps.sh --with-openssl >"$windeps_log" 2>&1 &
windeps_pid=$!
kill_tree() { local p; for p in $(pgrep -P "$1"); do kill_tree "$p"; done; kill "$1" 2>/dev/null || true; }
trap '[[ -n $windeps_pid ]] && kill_tree "$windeps_pid"; rm -f "$windeps_log"' EXIT

./scripts/install-deps.sh --tests
jobs=$(nproc)
phase "install-deps"

# Line tables (-g1) are all a failing test's backtrace uses; full debug
# information made a test file cost a sixth to a third more to compile.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build-test -j"$jobs"
phase "the Linux build"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build-test --output-on-failure -j"$jobs"
phase "the Linux tests"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DSENDEFANG_GUI=OFF -DSENDEFANG_SANITIZE=ON
cmake --build build-asan -j"$jobs"
phase "the sanitizer build"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE slow
phase "the sanitizer tests"

# Every fuzz target for a minute over its checked-in corpus (clang 15,
# libFuzzer): an input that once broke a parser fails here.
./scripts/fuzz.sh 60
phase "fuzzing"

# The Windows program: cross-built with MinGW-w64, its toolkit-free tests run
# under Wine, then its window smoke-tested there.
echo "test.sh: waiting for the Windows libraries (its log: $windeps_log)"
if ! wait "$windeps_pid"; then
  windeps_pid=
  tail -n 60 "$windeps_log"
  echo "test.sh: the Windows libraries failed to build"
  exit 1
fi
windeps_pid=
grep '^build-deps:' "$windeps_log" || true
phase "the rest of the Windows libraries"
./scripts/windows/test.sh
phase "the Windows build and its tests"
echo "test.sh: every phase passed in $((SECONDS - run_start)) s"
