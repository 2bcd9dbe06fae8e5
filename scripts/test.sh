#!/usr/bin/env bash
# Installs everything the tests and the Windows build need
# (scripts/install-deps.sh --tests), builds everything and runs every test:
# the whole suite (window tests under Xvfb), then the toolkit-free tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target for a minute, then the Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests
jobs=$(nproc)

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$jobs"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build-test --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSENDEFANG_GUI=OFF -DSENDEFANG_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE slow

# Every fuzz target for a minute over its checked-in corpus (clang 15,
# libFuzzer): an input that once broke a parser fails here.
./scripts/fuzz.sh 60

# The Windows program: cross-built with MinGW-w64, its toolkit-free tests run
# under Wine, then its window smoke-tested there (the libraries are built once
# into /var/cache/sendefang-win/).
./scripts/windows/test.sh
