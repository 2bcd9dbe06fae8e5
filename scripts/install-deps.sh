#!/usr/bin/env bash
# Installs what Sendefang needs on Debian 12:
#   ./scripts/install-deps.sh           to build and run the program (scripts/run.sh)
#   ./scripts/install-deps.sh --tests   that, and what the tests and the Windows
#                                       build need (scripts/test.sh, scripts/windows/)
#   ./scripts/install-deps.sh --package that, and what the Debian package and its
#                                       checks need (scripts/package-deb.sh)
#   ./scripts/install-deps.sh --windows-libraries  only what the Windows
#                                       libraries build with (build-deps.sh), so
#                                       they can start while the rest installs
#   ./scripts/install-deps.sh [--tests] --print   lists the packages, installs nothing
# Safe to run again: apt-get skips what is already there. Further package
# names given as arguments are installed the same way.
set -euo pipefail

tests=no
package=no
windows_libraries=no
print=no
while [[ ${1:-} == --* ]]; do
  case $1 in
    --tests) tests=yes ;;
    --package) package=yes ;;
    --windows-libraries) windows_libraries=yes ;;
    --print) print=yes ;;
    *) echo "install-deps.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# The program: the compiler, the libraries, the icon's rasteriser and .ico
# maker (the build makes the window's icon), and ffmpeg for the conversions.
packages=(
  build-essential cmake pkg-config ca-certificates
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev
  libgtk-3-dev
  librsvg2-bin icoutils
  ffmpeg
)

# The Windows build (scripts/windows/): MinGW-w64 with posix threads and the
# source packages' unpacker.
windows_build=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  dpkg-dev xz-utils perl
)
if [[ $windows_libraries == yes ]]; then
  packages=(build-essential cmake pkg-config ca-certificates procps "${windows_build[@]}")
fi

if [[ $tests == yes ]]; then
  packages+=(
    libgtest-dev libgmock-dev
    curl openssl
    # The window tests drive and read the window under Xvfb (xprop reads the
    # icon Wine hands to X); test.sh stops the library build's tree with pgrep.
    xvfb xauth xdotool imagemagick x11-utils procps
    # The screen-reader test reads the window over AT-SPI on a D-Bus session of its own.
    at-spi2-core dbus-daemon dbus-bin python3-gi gir1.2-atspi-2.0
    # The resumed-download test runs the program in namespaces of its own;
    # the download tests start a real nginx of their own.
    iproute2 util-linux nginx-light
    # Wine runs the Windows tests.
    "${windows_build[@]}" wine wine64
    # The release archive and its checks, and a look at whether the Windows
    # tests' port is free.
    zip unzip iproute2
  )
  # The tests' Windows ffmpeg comes from the npm registry; a Node.js that
  # brings its own npm is as good as Debian's.
  command -v npm >/dev/null || packages+=(npm)
fi
if [[ $package == yes ]]; then
  packages+=(
    # Its dependencies (dpkg-shlibdeps), its checks, and a fresh Debian 12 to
    # install it in (tests/scripts/package_deb_fresh.sh).
    dpkg-dev lintian desktop-file-utils appstream
    debootstrap
  )
fi
[[ $windows_libraries == yes && ($tests == yes || $package == yes) ]] &&
  { echo "install-deps.sh: --windows-libraries goes alone" >&2; exit 2; }
packages+=("$@")
if [[ $print == yes ]]; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
