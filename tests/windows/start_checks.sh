#!/usr/bin/env bash
# The Windows program started where it must not stay, under Wine and Xvfb,
# each time from the archive scripts/windows/build.sh packed:
#  - inside the ZIP, as Explorer runs it on a double click: unpacked into
#    %TEMP%\Temp1_<archive>.zip\ of the test's Wine prefix. It shows "Archiv
#    zuerst entpacken", ends when the box is answered, and leaves nothing
#    there nor in %TEMP%;
#  - from a folder it may not write (a read-only bind mount in a mount
#    namespace of the test's own), with and without its downloads folder:
#    "Ordner nicht beschreibbar" with the German sentence, then it ends;
#  - from a folder of another name in %TEMP%: its window opens and its
#    downloads folder appears, so the rule does not refuse every temporary folder.
# tests/windows/box_text.cpp reads each box's texts through the Windows API
# and presses its OK button. Needs root (the mount namespace).
#
#   ./tests/windows/start_checks.sh   after scripts/windows/build.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [[ -z ${SENDEFANG_START_CHECKS_NS:-} ]]; then
  # The read-only mount stays inside this namespace and ends with it.
  export SENDEFANG_START_CHECKS_NS=1
  exec unshare --mount --propagation private "$0" "$@"
fi
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

release=$(ls dist-win/Sendefang-*-win64.zip 2>/dev/null | head -n1)
[[ -n $release ]] || { echo "start_checks: build first (scripts/windows/build.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/sendefang-start.XXXXXX)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
readonly_dirs=("$work/nur-lesen" "$work/nur-lesen-mit-downloads")
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  for dir in "${readonly_dirs[@]}"; do umount "$dir" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source scripts/wait_for.sh
fail() {
  echo "start_checks: $*" >&2
  import -window root "$root/build-win/start-checks-failure.png" 2>/dev/null &&
    echo "start_checks: the screen as it was: build-win/start-checks-failure.png" >&2
  exit 1
}

x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -municode -static -o "$work/box_text.exe" \
  tests/windows/box_text.cpp -luser32
start=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1
echo "start_checks: Wine prefix ready in $((SECONDS - start)) s"
temp_win=$("$wine" cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
temp=$("$wine" winepath -u "$temp_win" 2>/dev/null | tr -d '\r')
temp=${temp%/}
[[ -d $temp ]] || fail "the prefix's temporary folder '$temp_win' is not at '$temp'"

# Starts the program in FOLDER/Sendefang, answers the box TITLE and checks
# that its texts hold TEXT and that the program then ends.
refused() {  # folder title text
  local folder=$1 title=$2 text=$3 pid
  "$wine" "$("$wine" winepath -w "$folder/Sendefang/sendefang.exe" 2>/dev/null | tr -d '\r')" >/dev/null 2>&1 &
  pid=$!
  "$wine" "$work/box_text.exe" "$title" >"$work/box.txt" 2>/dev/null ||
    fail "started from $folder, the program showed no box \"$title\""
  tr -d '\r' <"$work/box.txt" >"$work/box-lf.txt"
  grep -qF "$text" "$work/box-lf.txt" ||
    fail "the box \"$title\" does not say \"$text\"; it says: $(cat "$work/box-lf.txt")"
  wait_for 20 bash -c "! kill -0 $pid 2>/dev/null" || fail "the program did not end after its box \"$title\""
  wait "$pid" || true
  echo "start_checks: \"$title\" shown and answered, the program ended: $(tr '\n' ' ' <"$work/box-lf.txt")"
}

# 1. Inside the ZIP: Explorer's temporary folder for it.
archive_dir=$temp/Temp1_$(basename "$release")
mkdir -p "$archive_dir"
unzip -q "$release" -d "$archive_dir"
before=$(cd "$temp" && find . | sort)
refused "$archive_dir" "Archiv zuerst entpacken" "„Alle extrahieren …“"
after=$(cd "$temp" && find . | sort)
[[ $before == "$after" ]] ||
  fail "started inside the archive, the program created: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"

# 2. A folder it may not write: once as unpacked (the downloads folder
# cannot be made), once with that folder there already (only the file it
# tries to write beside it fails).
for dir in "${readonly_dirs[@]}"; do
  mkdir -p "$dir"
  unzip -q "$release" -d "$dir"
  [[ $dir == *-mit-downloads ]] && mkdir "$dir/downloads"
  mount --bind "$dir" "$dir"
  mount -o remount,bind,ro "$dir"
  touch "$dir/probe" 2>/dev/null && fail "the bind mount $dir is not read-only"
  refused "$dir" "Ordner nicht beschreibbar" "Sendefang kann in seinem eigenen Ordner nicht schreiben ("
  grep -qF "Entpacken Sie Sendefang in einen Ordner, der Ihnen gehört, etwa unter Dokumente oder auf dem Desktop." \
    "$work/box-lf.txt" || fail "the box does not say where Sendefang belongs: $(cat "$work/box-lf.txt")"
done

# 3. Unpacked into the temporary folder under a name of its own: an
# installation like any other (a stand-in FFmpeg keeps the fetch away).
own_dir=$temp/Sendefang-entpackt
mkdir -p "$own_dir/ffmpeg_bin"
unzip -q "$release" -d "$own_dir"
printf 'MZ' >"$own_dir/ffmpeg_bin/ffmpeg.exe"
: >"$own_dir/ffmpeg_bin/.ffmpeg_ready"
"$wine" "$("$wine" winepath -w "$own_dir/Sendefang/sendefang.exe" 2>/dev/null | tr -d '\r')" >/dev/null 2>&1 &
window() { xdotool search --onlyvisible --name '^Sendefang' >/dev/null 2>&1; }
wait_for 60 window || fail "started from $own_dir, the program opened no window"
[[ -d $own_dir/downloads ]] || fail "started from $own_dir, the program made no downloads folder"
echo "start_checks: from a folder of another name in %TEMP% the window opened"
echo "start_checks: passed (inside the ZIP, a read-only folder, a folder of its own in %TEMP%)"
