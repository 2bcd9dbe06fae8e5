#!/usr/bin/env bash
# Builds the Debian package dist/sendefang_<version>_amd64.deb: the installed
# layout (-DSENDEFANG_LAYOUT=installed, under /usr) from the same CMake
# sources in build-deb/, its dependencies found by dpkg-shlibdeps (and the
# shlibs entries of the libraries it opens when first needed), then
# checks it with lintian, desktop-file-validate and appstreamcli.
#   ./scripts/package-deb.sh            builds and checks
#   ./scripts/package-deb.sh --no-check builds only
# Needs the packages of `./scripts/install-deps.sh --package`.
# Tried on a fresh Debian 12 by tests/scripts/package_deb_fresh.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

check=yes
[[ ${1:-} == --no-check ]] && check=no

build=build-deb
stage=$build/stage
rm -rf "$stage"
# Debian's hardening flags, as a package build would take them.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_TESTS=OFF -DSENDEFANG_LAYOUT=installed \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now" >/dev/null
cmake --build "$build" -j"${JOBS:-3}" >/dev/null
DESTDIR="$PWD/$stage" cmake --install "$build" >/dev/null

version=$(sed -n 's/^#define SENDEFANG_VERSION "\(.*\)"$/\1/p' "$build/generated/sendefang/version.h")
[[ -n $version ]] || { echo "package-deb: no version in $build/generated/sendefang/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)

# The debugging symbols stay out of the package, as dh_strip leaves them.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/sendefang"
doc=$stage/usr/share/doc/sendefang
install -d "$doc" "$stage/usr/share/man/man1"
install -m 644 app/linux/copyright "$doc/copyright"
gzip -9n -c app/linux/changelog >"$doc/changelog.gz"
gzip -9n -c app/linux/sendefang.1 >"$stage/usr/share/man/man1/sendefang.1.gz"
if [[ -s app/linux/lintian-overrides ]]; then
  install -d "$stage/usr/share/lintian/overrides"
  install -m 644 app/linux/lintian-overrides "$stage/usr/share/lintian/overrides/sendefang"
fi
# Packages are owned by root and readable by all, whatever the umask was.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod go-w,a+r {} +
chmod 755 "$stage/usr/bin/sendefang"

# dpkg-shlibdeps reads the package's name from a control file of its own.
meta=$build/meta
rm -rf "$meta"
mkdir -p "$meta/debian"
printf 'Source: sendefang\n\nPackage: sendefang\nArchitecture: any\n' >"$meta/debian/control"
shlibs=$(cd "$meta" && dpkg-shlibdeps -O -e"$PWD/../stage/usr/bin/sendefang" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "package-deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# The libraries the program opens when first needed (platform/*_on_demand.cpp)
# are no link dpkg-shlibdeps sees: their packages' shlibs entries name them.
for soname in libcurl.so.4 libcrypto.so.3 libzip.so.4; do
  owner=$(dpkg-query -S "*/$soname" | awk -F': ' 'NR == 1 { print $1 }')
  dep=$(dpkg-query --control-show "$owner" shlibs |
        awk -v n="${soname%.so.*}" -v m="${soname##*.so.}" '$1 == n && $2 == m { $1 = $2 = ""; sub(/^ +/, ""); print; exit }')
  [[ -n $dep ]] || { echo "package-deb: no shlibs entry for $soname" >&2; exit 1; }
  shlibs+=", $dep"
done

install -d "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<EOF
Package: sendefang
Version: $version
Architecture: $arch
Maintainer: ${SENDEFANG_MAINTAINER:-Sendefang-Autoren <sendefang@sendefang.de>}
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, ffmpeg, ca-certificates
Section: sound
Priority: optional
Description: Sendungen der ARD Audiothek suchen und speichern
 Sendefang durchsucht die ARD Audiothek, zeigt die gefundenen Folgen in einer
 Liste und speichert die ausgewählten als MP3-, M4A- oder OGG-Dateien.
 Das Programm lässt sich ganz mit der Tastatur bedienen.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p dist
deb=dist/sendefang_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package-deb: $deb ($(du -k "$deb" | cut -f1) KB), Depends: $shlibs, ffmpeg, ca-certificates"

[[ $check == yes ]] || exit 0
desktop-file-validate "$stage/usr/share/applications/de.sendefang.Sendefang.desktop"
appstreamcli validate --no-net --pedantic "$stage/usr/share/metainfo/de.sendefang.Sendefang.metainfo.xml" >/dev/null ||
  { appstreamcli validate --no-net --pedantic "$stage/usr/share/metainfo/de.sendefang.Sendefang.metainfo.xml" >&2; exit 1; }
# Every error and warning fails; info tags are shown.
lintian --fail-on error,warning --info --tag-display-limit 0 "$deb"
echo "package-deb: lintian, desktop-file-validate and appstreamcli accept it"
