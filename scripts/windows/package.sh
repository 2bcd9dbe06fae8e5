#!/usr/bin/env bash
# The Windows archive, from what scripts/windows/build.sh left in dist-win/:
#   dist-win/Sendefang-<version>-win64.zip       a release build (SENDEFANG_RELEASE
#                                                with the FFmpeg archive's digest)
#   dist-win/Sendefang-<version>-dev-win64.zip   any other build, not for users
# and beside it dist-win/SHA256SUMS. The archive holds the folder Sendefang/
# with sendefang.exe, fertig.wav, LIESMICH.txt, NEUIGKEITEN.txt and Lizenzen/
# (Sendefang's licence and the notices of everything linked in, from the
# source packages the build used). First checks that the program carries its
# icon (16 to 256 pixels) and its version in its resources, marked as a
# private build unless it is a release.
#
#   ./scripts/windows/package.sh PREFIX   PREFIX as printed by build-deps.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
prefix=$1
build=build-win/win
exe=dist-win/Sendefang/sendefang.exe
export LC_ALL=C.UTF-8  # lengths in characters, not bytes

fail() { echo "package.sh: $*" >&2; exit 1; }
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(setting CMAKE_PROJECT_VERSION)
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

# The icon group Explorer shows comes first, with every size.
first_icon=$(wrestool -l "$exe" | sed -n "s/^--type=14 --name='\([^']*\)'.*/\1/p" | head -n1)
[[ $first_icon == AAA_SENDEFANG ]] || fail "$exe: the first icon group is '${first_icon:-none}', not the program's"
wrestool -x --type=14 --name=AAA_SENDEFANG "$exe" >"$build/extracted.ico"
sizes=$(icotool -l "$build/extracted.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
for size in 16 32 48 256; do
  [[ " $sizes" == *" $size "* ]] || fail "$exe: its icon has no $size-pixel image (it has: $sizes)"
done

# The version block, as Properties > Details reads it (UTF-16 in the file):
# each name is followed by its value. FileDescription is the name Task
# Manager and the volume mixer show; the copyright is the one in LICENSE.
wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 -c | tr -c '[:print:]äöüÄÖÜ–' '\n' |
  grep -a -v '^$' >"$build/version.txt"
copyright=$(grep -m1 '^Copyright ' LICENSE)
holder=${copyright#Copyright (c) [0-9]* }
holder=${holder^}
while IFS='|' read -r field want; do
  have=$(grep -A1 -xF "$field" "$build/version.txt" | sed -n 2p)
  [[ $have == "$want" ]] || fail "$exe: its version resource has $field '${have}', not '$want'"
done <<EOF
ProductName|Sendefang
FileDescription|Sendefang
Comments|Sendefang – Sendungen der ARD Audiothek suchen und herunterladen
CompanyName|$holder
LegalCopyright|$copyright
FileVersion|$version
ProductVersion|$version
OriginalFilename|sendefang.exe
EOF

# Only a release build is packed under the release's name: any other build
# fetches no FFmpeg archive that it would accept.
if [[ $(setting SENDEFANG_RELEASE) == ON && $(setting SENDEFANG_FFMPEG_SHA256) =~ ^[0-9A-Fa-f]{64}$ ]]; then
  release=yes
  zip_name=Sendefang-$version-win64.zip
else
  release=no
  zip_name=Sendefang-$version-dev-win64.zip
fi

# Any other build says so in Properties > Details: VS_FF_PRIVATEBUILD among
# its file flags, and the PrivateBuild text; a release has neither. The
# flags are read from VS_FIXEDFILEINFO, which begins with the signature
# 0xFEEF04BD: the mask is its seventh double word, the flags its eighth.
read -r flags_mask flags < <(wrestool -x --raw --type=16 "$exe" | od -An -v -tu1 | awk '
  { for (i = 1; i <= NF; i++) b[n++] = $i }
  function dword(at) { return b[at] + 256 * b[at + 1] + 65536 * b[at + 2] + 16777216 * b[at + 3] }
  END {
    for (i = 0; i + 32 <= n; i++)
      if (b[i] == 189 && b[i + 1] == 4 && b[i + 2] == 239 && b[i + 3] == 254) {
        print dword(i + 24), dword(i + 28); exit
      }
  }') || fail "$exe: its version resource has no VS_FIXEDFILEINFO"
private_flag=$(( flags & 8 ))
private_text=$(grep -A1 -xF PrivateBuild "$build/version.txt" | sed -n 2p || true)
if [[ $release == yes ]]; then
  ((private_flag == 0)) || fail "$exe: a release build with VS_FF_PRIVATEBUILD among its file flags ($flags)"
  ! grep -qxF PrivateBuild "$build/version.txt" ||
    fail "$exe: a release build with a PrivateBuild text '$private_text'"
else
  ((private_flag && (flags_mask & 8))) ||
    fail "$exe: a developer's build without VS_FF_PRIVATEBUILD in its file flags ($flags, mask $flags_mask)"
  [[ $private_text == "Entwicklerversion, nicht zur Weitergabe" ]] ||
    fail "$exe: a developer's build whose PrivateBuild text is '$private_text', not 'Entwicklerversion, nicht zur Weitergabe'"
fi

# Texts for Notepad: a byte-order mark and CRLF line ends. Every heading's
# underline is as long as the heading.
crlf() { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$1"; }
check_headings() {  # file
  local previous='' line
  while IFS= read -r line; do
    if [[ $line =~ ^(=+|-+)$ && -n $previous && ${#line} != "${#previous}" ]]; then
      fail "$1: the underline of '$previous' has ${#line} characters, the heading ${#previous}"
    fi
    previous=$line
  done <"$1"
}

# What changed comes first, under this version and its date.
news=app/NEUIGKEITEN.txt
check_headings "$news"
entry=$(grep -m1 -E '^Sendefang [^ ]+ vom ' "$news" || true)
[[ $entry =~ ^Sendefang\ ([^ ]+)\ vom\ ([0-9]{2})\.([0-9]{2})\.([0-9]{4})$ ]] ||
  fail "$news: its first entry's heading is '$entry', not 'Sendefang VERSION vom TT.MM.JJJJ'"
[[ ${BASH_REMATCH[1]} == "$version" ]] ||
  fail "$news: its newest entry is for ${BASH_REMATCH[1]}, the program is $version"
day=${BASH_REMATCH[4]}-${BASH_REMATCH[3]}-${BASH_REMATCH[2]}
[[ $(date -d "$day" +%F 2>/dev/null) == "$day" ]] || fail "$news: '$entry' has no valid date"
check_headings "$build/LIESMICH.txt"
# A release tells its users where to report a problem, and how to check
# the very archive they downloaded.
if [[ $release == yes ]]; then
  ! grep -qF '[Adresse für Meldungen fehlt' "$build/LIESMICH.txt" ||
    fail "a release's LIESMICH.txt needs the address for problems: -DSENDEFANG_REPORT_ADDRESS=…"
  grep -qF "Get-FileHash .\\$zip_name -Algorithm SHA256" "$build/LIESMICH.txt" ||
    fail "LIESMICH.txt does not show how to check $zip_name (Get-FileHash)"
fi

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
crlf "$build/LIESMICH.txt" >"$stage/Sendefang/LIESMICH.txt"
crlf "$news" >"$stage/Sendefang/NEUIGKEITEN.txt"
crlf LICENSE >"$stage/Sendefang/Lizenzen/Sendefang.txt"

# Every archive member the linker took into the program has its notice in
# the archive, or needs none: the GCC Runtime Library Exception covers libgcc
# and libstdc++ (but not the fast_float code inside the latter).
map=$build/sendefang.map
[[ -s $map ]] || fail "$map is missing (the program's link writes it)"
awk '/^Archive member included/ { on = 1; next } /^(Allocating common|Discarded input|Memory Configuration)/ { exit } on' "$map" |
  sed -n 's/^\([^ (][^(]*\)(\([^)]*\)).*/\1 \2/p' | sort -u >"$build/linked.txt"
[[ -s $build/linked.txt ]] || fail "$map lists no archive members"
unknown=()
need=()
while read -r archive member; do
  archive=$(realpath -m "$archive")
  library=$(basename "$archive")
  case $archive:$member in
    */libstdc++.a:floating_from_chars.o) need+=(fast_float) ;;
    */libstdc++.a:floating_to_chars.o) ;;  # Ryu: Boost licence, no notice for object code
    */libstdc++.a:* | */libgcc.a:* | */libgcc_eh.a:* | */libsupc++.a:*) ;;
    */libwinpthread.a:* | */libpthread.a:*) need+=(winpthreads) ;;  # the same library
    /usr/x86_64-w64-mingw32/lib/*) need+=(MinGW-w64) ;;
    */libwxregexu-*) need+=(PCRE2 wxWidgets) ;;
    */libwx_*:*xpmdecod.o) need+=(wxWidgets/xpmdecod-ImageMagick.txt) ;;  # ImageMagick's XPM reader
    */libwx_*) need+=(wxWidgets) ;;
    */libcurl.a:*) need+=(libcurl) ;;
    */libzip.a:*) need+=(libzip) ;;
    */libz.a:*) need+=(zlib) ;;
    */libsendefang_* | */sendefang.dir/objects.a:*) ;;
    *) unknown+=("$library($member)") ;;
  esac
done <"$build/linked.txt"
((${#unknown[@]} == 0)) || fail "$exe links in ${unknown[*]}: say in package.sh which notice each needs"

# The notices, one folder each, as build-deps.sh collected them: those the
# link asks for, and at least these (the JSON library is headers only and
# leaves no archive member behind).
notices=(wxWidgets libcurl libzip zlib nlohmann-json MinGW-w64 winpthreads fast_float)
read -r -a notices <<<"$(printf '%s\n' "${notices[@]}" "${need[@]%%/*}" | sort -u | tr '\n' ' ')"
[[ -d $prefix/notices ]] || fail "$prefix has no notices (scripts/windows/build-deps.sh collects them)"
for name in "${notices[@]}"; do
  [[ -d $prefix/notices/$name && -s $prefix/notices/$name/QUELLE.txt ]] ||
    fail "no licence text of $name in $prefix/notices"
  grep -qF "$name" "$build/LIESMICH.txt" || fail "LIESMICH.txt does not name $name among the licences"
  mkdir -p "$stage/Sendefang/Lizenzen/$name"
  for text in "$prefix/notices/$name"/*; do
    file=$(basename "$text")
    crlf "$text" >"$stage/Sendefang/Lizenzen/$name/${file%.txt}.txt"
  done
done
for name in "${need[@]}"; do
  [[ -e $stage/Sendefang/Lizenzen/$name ]] || fail "$exe links in code whose notice $name is not in the archive"
done

rm -f dist-win/Sendefang-*.zip dist-win/SHA256SUMS
zip_file=dist-win/$zip_name
(cd "$stage" && zip -X -q -r "../../$zip_file" Sendefang)
(cd dist-win && sha256sum "$zip_name" >SHA256SUMS && sha256sum --quiet -c SHA256SUMS) ||
  fail "dist-win/SHA256SUMS does not match $zip_name"

# The archive holds what was staged, and the named files among it.
unzip -Z1 "$zip_file" | grep -v '/$' | sort >"$build/archive.txt"
diff <(cd "$stage" && find Sendefang -type f | sort) "$build/archive.txt" >/dev/null ||
  fail "$zip_file does not hold what was staged"
for file in sendefang.exe fertig.wav LIESMICH.txt NEUIGKEITEN.txt Lizenzen/Sendefang.txt \
            $(printf 'Lizenzen/%s/QUELLE.txt ' "${notices[@]}"); do
  grep -qxF "Sendefang/$file" "$build/archive.txt" || fail "$zip_file lacks Sendefang/$file"
done
echo "Packed $zip_file ($(du -h "$zip_file" | cut -f1)) and dist-win/SHA256SUMS:" \
     "$(cd "$stage" && find Sendefang -type f | sort | tr '\n' ' ')"
