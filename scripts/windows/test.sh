#!/usr/bin/env bash
# The Windows part of the test suite: builds the Windows program
# (scripts/windows/build.sh) and runs the window smoke test under Wine
# (scripts/windows/gui_smoke.sh, which starts its own Xvfb).
#
#   ./scripts/windows/test.sh          what scripts/test.sh runs
#   ./scripts/windows/test.sh --unit   first also the toolkit-free test programs
#                                      under Wine in a fresh prefix (not all of
#                                      them build for Windows yet)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [[ ${1:-} != --unit ]]; then
  ./scripts/windows/build.sh --no-tests
  exec ./scripts/windows/gui_smoke.sh
fi

./scripts/windows/build.sh

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/sendefang-wine.XXXXXX)
export WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

start=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -p 60  # one server for all the test programs
echo "Wine prefix ready in $((SECONDS - start)) s"

# What cannot run under Wine here, and why:
declare -A skip=(
)

failed=0
while read -r name; do
  exe=$(find build-win/win/tests -name "$name.exe" | head -n1)
  filter=${skip[$name]:-}
  start=$SECONDS
  if "$wine" "$exe" --gtest_brief=1 ${filter:+--gtest_filter="-$filter"} </dev/null 2>&1 | tr -d '\r' >"build-win/$name.log"; then
    echo "$name: passed under Wine in $((SECONDS - start)) s"
  else
    echo "$name: FAILED under Wine (build-win/$name.log):"
    grep -E '^\[  FAILED|Failure|error' "build-win/$name.log" | head -n 30 || tail -n 30 "build-win/$name.log"
    failed=1
  fi
done <build-win/win/wine-tests.txt
((failed == 0))

./scripts/windows/gui_smoke.sh
