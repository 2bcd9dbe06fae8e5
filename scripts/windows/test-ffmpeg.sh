#!/usr/bin/env bash
# A Windows ffmpeg for the tests only (the program never ships one): the npm
# package @ffmpeg-installer/win32-x64, a static 64-bit build with libmp3lame,
# libvorbis and the aac encoder. Fetched once with `npm pack` into the
# dependency cache, named by its version, checked against the digest below
# on every use, and unpacked beside it. Prints the path of ffmpeg.exe as the
# last line on stdout; everything else goes to stderr.
#
#   SENDEFANG_WIN_CACHE  the dependency cache (default /var/cache/sendefang-win)
set -euo pipefail
exec 3>&1 1>&2

package=@ffmpeg-installer/win32-x64
version=4.1.0
sha256=2aa313be3585994d710197bc4196f5fcbb6a1469be1013b24d200e45d773592f
dir=${SENDEFANG_WIN_CACHE:-/var/cache/sendefang-win}/npm
tarball=$dir/ffmpeg-installer-win32-x64-$version.tgz
unpacked=$dir/ffmpeg-installer-win32-x64-$version

mkdir -p "$dir"
if [[ ! -f $tarball ]]; then
  command -v npm >/dev/null || { echo "test-ffmpeg: npm is missing (scripts/install-deps.sh --tests installs it)"; exit 1; }
  echo "test-ffmpeg: fetching $package@$version"
  (cd "$dir" && npm pack --silent "$package@$version" >/dev/null)
fi
if ! echo "$sha256  $tarball" | sha256sum --check --status; then
  echo "test-ffmpeg: $tarball does not have the digest kept in this script; removed it"
  rm -f "$tarball"
  rm -rf "$unpacked"
  exit 1
fi
if [[ ! -f $unpacked/ffmpeg.exe ]]; then
  rm -rf "$unpacked.new" && mkdir -p "$unpacked.new"
  tar -xzf "$tarball" -C "$unpacked.new" --strip-components=1 package/ffmpeg.exe
  rm -rf "$unpacked" && mv "$unpacked.new" "$unpacked"
fi
echo "$unpacked/ffmpeg.exe" >&3
