#!/usr/bin/env bash
# The Windows part of the test suite: cross-builds the program and the
# toolkit-free test programs (scripts/windows/build.sh), runs each test
# program under Wine in a fresh prefix (the proxy tests in a second one),
# then the start from inside the ZIP and from a read-only folder
# (tests/windows/start_checks.sh), the window smoke test
# (scripts/windows/gui_smoke.sh), the window at 150 %
# (scripts/windows/gui_scale.sh) and a whole download job with a real
# ffmpeg (scripts/windows/job_test.sh), each with its own Xvfb.
#
#   ./scripts/windows/test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

start=$SECONDS
./scripts/windows/build.sh
echo "build.sh: $((SECONDS - start)) s"
# The suite's build has no FFmpeg digest: its archive must not pass for a release.
archives=$(cd dist-win && ls Sendefang-*.zip)
[[ $archives == Sendefang-*-dev-win64.zip ]] ||
  { echo "test.sh: the suite's build was packed as '$archives', not under a developer's name"; exit 1; }

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/sendefang-wine.XXXXXX)
# The proxy tests write the user's proxy setting into the registry: their
# prefix is one of their own, so no other test program sees it.
proxy_prefix=$(mktemp -d /tmp/sendefang-wine-proxy.XXXXXX)
own_prefix_tests=" system_proxy_tests "
export WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$proxy_prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$proxy_prefix"
}
trap cleanup EXIT

source scripts/wait_for.sh
start=$SECONDS
for prefix in "$WINEPREFIX" "$proxy_prefix"; do
  WINEPREFIX=$prefix "$wineserver" -p 60  # one server for the prefix and all its test programs
  WINEPREFIX=$prefix bounded -q 300 "Wine to set up the prefix $prefix" "$wine" wineboot -i
done
echo "Wine prefixes ready in $((SECONDS - start)) s"

# The conversion and probe tests find the tests' Windows ffmpeg on Wine's
# PATH; no other test program sees it, so none finds an ffmpeg by chance.
ffmpeg_exe=$(scripts/windows/test-ffmpeg.sh | tail -n1)
ffmpeg_dir=$(dirname "$ffmpeg_exe")
real_ffmpeg_tests=" ffmpeg_tests "

# Tests that need what Wine or a Windows file system lacks skip themselves
# and say why in their log.
failed=0
while read -r name; do
  exe=$(find build-win/win/tests -name "$name.exe" | head -n1)
  prefix=$WINEPREFIX
  [[ $own_prefix_tests == *" $name "* ]] && prefix=$proxy_prefix
  path_env=()
  [[ $real_ffmpeg_tests == *" $name "* ]] && path_env=("WINEPATH=Z:${ffmpeg_dir//\//\\}")
  start=$SECONDS
  # A test program that hangs is stopped and named, the others still run.
  if env "${path_env[@]}" WINEPREFIX="$prefix" timeout -k 10 900 "$wine" "$exe" --gtest_brief=1 </dev/null 2>&1 |
    tr -d '\r' >"build-win/$name.log"; then
    summary=$(grep -E '^\[  (PASSED|SKIPPED) +\] [0-9]' "build-win/$name.log" | sed -E 's/^\[ *([A-Z]+) *\] /\1 /' | tr '\n' ' ' || true)
    echo "$name: passed under Wine in $((SECONDS - start)) s (${summary% })"
  elif ((${PIPESTATUS[0]} == 124)); then
    echo "$name: FAILED, still running under Wine after 900 s; its last lines (build-win/$name.log):"
    tail -n 30 "build-win/$name.log"
    failed=1
  else
    echo "$name: FAILED under Wine (build-win/$name.log):"
    # Each failure with the lines that say what was expected and what came.
    grep -E -A6 '^\[  FAILED|Failure|error' "build-win/$name.log" | head -n 60 || tail -n 30 "build-win/$name.log"
    failed=1
  fi
done <build-win/win/wine-tests.txt
((failed == 0))

start=$SECONDS
./tests/windows/start_checks.sh
echo "start_checks: $((SECONDS - start)) s"
start=$SECONDS
./scripts/windows/gui_smoke.sh
echo "gui_smoke: $((SECONDS - start)) s"
start=$SECONDS
./scripts/windows/gui_scale.sh
echo "gui_scale: $((SECONDS - start)) s"
start=$SECONDS
./scripts/windows/job_test.sh
echo "job_test: $((SECONDS - start)) s"
