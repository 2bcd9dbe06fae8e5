#!/usr/bin/env bash
# The release archive, from what scripts/windows/build.sh left in dist-win/:
#   dist-win/Sendefang-<version>-win64.zip
# holding the folder Sendefang/ with sendefang.exe, fertig.wav, LIESMICH.txt
# and Lizenzen/ (the licence texts of every library linked in, from the
# source packages the build used). First checks that the program carries its
# icon (16 to 256 pixels) and its version in its resources.
#
#   ./scripts/windows/package.sh PREFIX   PREFIX as printed by build-deps.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
prefix=$1
build=build-win/win
exe=dist-win/Sendefang/sendefang.exe

fail() { echo "package.sh: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

# The icon group Explorer shows comes first, with every size.
first_icon=$(wrestool -l "$exe" | sed -n "s/^--type=14 --name='\([^']*\)'.*/\1/p" | head -n1)
[[ $first_icon == AAA_SENDEFANG ]] || fail "$exe: the first icon group is '${first_icon:-none}', not the program's"
wrestool -x --type=14 --name=AAA_SENDEFANG "$exe" >"$build/extracted.ico"
sizes=$(icotool -l "$build/extracted.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
for size in 16 32 48 256; do
  [[ " $sizes" == *" $size "* ]] || fail "$exe: its icon has no $size-pixel image (it has: $sizes)"
done
# The version block, as Properties > Details reads it (UTF-16 in the file).
wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 -c | tr -c '[:print:]äöüÄÖÜ–' '\n' >"$build/version.txt"
for want in "ProductName" "Sendefang" "FileDescription" "Sendefang – Sendungen der ARD Audiothek suchen und herunterladen" \
            "FileVersion" "$version" "OriginalFilename" "sendefang.exe"; do
  grep -aqxF "$want" "$build/version.txt" || fail "$exe: '$want' is missing from its version resource"
done

# DPI awareness: one manifest, declaring per-monitor awareness (v2; systems
# before Windows 10 1703 fall back to the system's DPI), so that at 125 % or
# 150 % Windows leaves the drawing to the program instead of stretching a
# blurred bitmap; it keeps the themed common controls (version 6) as well.
manifests=$(wrestool -l --type=24 "$exe" | grep -c -- '--type=24' || true)
[[ $manifests == 1 ]] || fail "$exe: has $manifests manifests, not one"
wrestool -x --raw --type=24 "$exe" | tr -d '\r' | tr '\n' ' ' >"$build/manifest.xml"
grep -Eq '<dpiAwareness[^>]*>[[:space:]]*PerMonitorV2' "$build/manifest.xml" ||
  fail "$exe: its manifest does not declare per-monitor DPI awareness (v2): $(cat "$build/manifest.xml")"
grep -Eqi '<dpiAware[^>]*>[[:space:]]*true' "$build/manifest.xml" ||
  fail "$exe: its manifest lacks dpiAware, the older systems' form"
grep -Eq "name=.Microsoft\.Windows\.Common-Controls.[^>]*version=.6\." "$build/manifest.xml" ||
  grep -Eq "version=.6\.[^>]*name=.Microsoft\.Windows\.Common-Controls." "$build/manifest.xml" ||
  fail "$exe: its manifest no longer asks for the common controls 6"

stage=build-win/package
rm -rf "$stage" && mkdir -p "$stage/Sendefang/Lizenzen"
cp dist-win/Sendefang/sendefang.exe dist-win/Sendefang/fertig.wav "$stage/Sendefang/"
# For Notepad: a byte-order mark and CRLF line ends.
crlf() { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$1"; }
crlf "$build/LIESMICH.txt" >"$stage/Sendefang/LIESMICH.txt"
[[ -d $prefix/licences ]] || fail "$prefix has no licences (scripts/windows/build-deps.sh collects them)"
for library in wxWidgets libcurl libzip zlib nlohmann-json; do
  [[ -d $prefix/licences/$library ]] || fail "no licence text of $library in $prefix/licences"
  mkdir -p "$stage/Sendefang/Lizenzen/$library"
  for text in "$prefix/licences/$library"/*; do
    name=$(basename "$text")
    crlf "$text" >"$stage/Sendefang/Lizenzen/$library/${name%.txt}.txt"
  done
done

zip_file=dist-win/Sendefang-$version-win64.zip
rm -f "$zip_file"
(cd "$stage" && zip -X -q -r "../../$zip_file" Sendefang)
echo "Packed $zip_file ($(du -h "$zip_file" | cut -f1)): $(cd "$stage" && find Sendefang -type f | sort | tr '\n' ' ')"
