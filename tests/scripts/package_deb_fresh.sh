#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: a minimal bookworm (debootstrap)
# under /tmp, from the mirror the machine's apt uses, and a copy of it made
# before anything is installed. In the first, installs what
# `install-deps.sh --package` names and builds the package with
# scripts/package-deb.sh, which checks it with lintian, desktop-file-validate
# and appstreamcli. In the untouched copy, `apt install ./sendefang_….deb`;
# then, as a user with an empty home, starts the desktop file's command under
# Xvfb, waits for the main window and looks for ~/.config/sendefang and
# ~/Music/Sendefang; at last `apt purge sendefang` and looks for every file
# the package had installed. Fails at the first step that does not hold.
# Slow (about a quarter of an hour and 3 GB under /tmp), so not part of the suite.
# Needs root; installs debootstrap on this machine if it is missing.
#
#   ./tests/scripts/package_deb_fresh.sh              all of it
#   ./tests/scripts/package_deb_fresh.sh --deb FILE   steps 2 to 4 with a package built before
set -euo pipefail
given=
if [[ ${1:-} == --deb ]]; then given=$(realpath "$2"); fi
cd "$(dirname "$0")/../.."

. tests/scripts/fresh_root.sh
fresh_root_begin package_deb_fresh

top=$(mktemp -d /tmp/sendefang-deb.XXXXXX)
chmod 755 "$top"
build=$top/build   # builds the package
fresh=$top/fresh   # installs it
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  for r in "$build" "$fresh"; do fresh_root_unmount "$r"; done
  rm -rf --one-file-system "$top"
}
trap cleanup EXIT
fail() { echo "package_deb_fresh: $*" >&2; exit 1; }

fresh_root_make "$build"
cp -a "$build" "$fresh"
for r in "$build" "$fresh"; do fresh_root_mount "$r"; done

in_root() {  # in_root ROOT COMMAND
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    ${http_proxy:+http_proxy=$http_proxy} DEBIAN_FRONTEND=noninteractive bash -c "$2"
}

# 1. The package, built from the sources as they stand in this work tree.
if [[ -n $given ]]; then
  debs=("$given")
else
  mkdir -p "$build/src"
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$build/src"
  start=$SECONDS
  in_root "$build" "apt-get update -qq && cd /src && ./scripts/install-deps.sh --package >/dev/null" ||
    fail "install-deps.sh --package failed"
  in_root "$build" "cd /src && JOBS=3 ./scripts/package-deb.sh" ||
    fail "package-deb.sh failed or a check refused the package"
  debs=("$build"/src/dist/sendefang_*_amd64.deb)
  [[ -f ${debs[0]} ]] || fail "package-deb.sh left no dist/sendefang_*_amd64.deb"
  echo "package_deb_fresh: built and checked $(basename "${debs[0]}") in $((SECONDS - start)) s"
fi
deb=$(basename "${debs[0]}")

# 2. Installed on the untouched copy, with what apt finds for its dependencies.
start=$SECONDS
cp "${debs[0]}" "$fresh/tmp/$deb"
in_root "$fresh" "apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/$deb >/dev/null" ||
  fail "apt install ./$deb failed"
in_root "$fresh" "dpkg-query -L sendefang" >"$top/listed"
while read -r f; do if [[ -f $fresh$f ]]; then echo "$f"; fi; done <"$top/listed" >"$top/files"
grep -qx /usr/bin/sendefang "$top/files" || fail "the package installed no /usr/bin/sendefang"
echo "package_deb_fresh: apt installed it and its dependencies in $((SECONDS - start)) s ($(wc -l <"$top/files") files)"

# 3. Started as the menu starts it, by a user whose home is empty.
in_root "$fresh" "apt-get install -y -qq --no-install-recommends xvfb xauth xdotool >/dev/null" ||
  fail "cannot install Xvfb and xdotool for the start"
in_root "$fresh" "useradd --create-home --shell /bin/bash anna"
exec_line=$(sed -n 's/^Exec=//p' "$fresh/usr/share/applications/de.sendefang.Sendefang.desktop")
[[ -n $exec_line ]] || fail "the desktop file has no Exec line"
as_anna() {
  chroot --userspec=anna:anna "$fresh" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/anna \
    LANG=C.UTF-8 DISPLAY=:77 bash -c "cd /home/anna && $1"
}
chroot "$fresh" Xvfb :77 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
. scripts/wait_for.sh
wait_for 10 test -S "$fresh/tmp/.X11-unix/X77" || fail "Xvfb did not start within 10 s"
as_anna "exec $exec_line >/tmp/sendefang.log 2>&1 & echo \$! >/tmp/sendefang.pid"
pid_in_root() { cat "$fresh/tmp/sendefang.pid"; }
window() { as_anna "xdotool search --all --onlyvisible --name '^Sendefang\$'" >/dev/null 2>&1; }
wait_for 30 window || { as_anna "xdotool search --onlyvisible --name . getwindowname %@" >&2 || true
                        fail "no main window named Sendefang within 30 s (another box stands above it?)"; }
for d in /home/anna/.config/sendefang /home/anna/Music/Sendefang; do
  [[ -d $fresh$d ]] || fail "the start made no $d"
done
echo "package_deb_fresh: \"$exec_line\" showed the main window and made ~/.config/sendefang and ~/Music/Sendefang"
as_anna "kill $(pid_in_root)" || true
kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=

# 4. Purged: not one of its files is left, nor its status.
in_root "$fresh" "apt-get purge -y -qq sendefang >/dev/null" || fail "apt purge sendefang failed"
left=$(while read -r f; do if [[ -e $fresh$f ]]; then echo "$f"; fi; done <"$top/files")
[[ -z $left ]] || fail "apt purge left: $left"
for d in /usr/share/sendefang /usr/share/doc/sendefang; do [[ ! -e $fresh$d ]] || fail "apt purge left $d"; done
in_root "$fresh" "dpkg-query -W -f='\${Status}' sendefang 2>/dev/null | grep -q ." &&
  fail "dpkg still knows sendefang after the purge"
echo "package_deb_fresh: apt purge sendefang left none of its files"
echo "package_deb_fresh: passed"
