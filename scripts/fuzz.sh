#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 15, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds (default 300),
# one after another, over its checked-in corpus in tests/fuzz/corpus/.
#
#   ./scripts/fuzz.sh [SECONDS]
#
# New inputs worth keeping go to build-fuzz/corpus/<target>/. A crash, a hang
# (10 s for one input), a leak or a broken contract stops the script with a
# non-zero status; the input that did it lands in build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
build=build-fuzz

./scripts/install-fuzz-deps.sh

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=/usr/bin/clang++-15 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSENDEFANG_FUZZ=ON -DSENDEFANG_GUI=OFF -DSENDEFANG_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target fuzz_reply fuzz_settings fuzz_archive_names

# Fake stacks for use-after-return cost a third of the speed on every throw.
export ASAN_OPTIONS="detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
if symbolizer=$(command -v llvm-symbolizer-15 || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi

for target in reply settings archive_names; do
  case $target in
    reply) options=(-dict=tests/fuzz/json.dict -max_len=16384) ;;
    settings) options=(-dict=tests/fuzz/ini.dict) ;;
    *) options=() ;;
  esac
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  echo "== fuzz_$target for $seconds s"
  "$build/tests/fuzz/fuzz_$target" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$PWD/$build/artifacts/$target/" \
    "$PWD/$build/corpus/$target" "$PWD/tests/fuzz/corpus/$target"
done
