#!/usr/bin/env bash
# What scripts/run.sh installs on a fresh Debian 12, tried on one: a minimal
# bookworm (debootstrap) in a folder under /tmp, from the mirror the
# machine's apt uses. Inside it, first counts what `install-deps.sh --tests`
# would install (apt-get's simulation), then installs the program's set
# (`install-deps.sh`, as run.sh does on a machine with a display), counts it,
# and configures and builds the program as run.sh does. Fails when the
# program's set does not build the program or is not the smaller one.
# Slow (about ten minutes and 2 GB under /tmp), so not part of the suite.
# Needs root; installs debootstrap on this machine if it is missing.
#
#   ./tests/scripts/program_deps_fresh.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

. tests/scripts/fresh_root.sh
fresh_root_begin program_deps_fresh

root=$(mktemp -d /tmp/sendefang-fresh.XXXXXX)
chmod 755 "$root"  # its root folder: apt's own user reads below it
cleanup() {
  fresh_root_unmount "$root"
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

fresh_root_make "$root"
fresh_root_mount "$root"

# The sources as they stand in this work tree, committed or not.
mkdir -p "$root/src"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$root/src"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  ${http_proxy:+http_proxy=$http_proxy} bash -c "cd /src && $1"; }
installed() { in_root "dpkg-query -W -f='\${Status}\n' | grep -c 'install ok installed'"; }

in_root "apt-get update -qq"
base=$(installed)
all=$(in_root 'apt-get install -s --no-install-recommends $(./scripts/install-deps.sh --tests --print)' | grep -c '^Inst ')
start=$SECONDS
in_root "./scripts/install-deps.sh" >/dev/null
program=$(( $(installed) - base ))
echo "program_deps_fresh: the program's set installed $program packages in $((SECONDS - start)) s" \
     "(with the tests' and the Windows build's: $all; the base system has $base)"
((program < all)) || { echo "program_deps_fresh: the program's set is not the smaller one" >&2; exit 1; }

start=$SECONDS
in_root "cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSENDEFANG_TESTS=OFF >/dev/null &&
         cmake --build build-release -j4 >/dev/null && cmake --install build-release --prefix dist >/dev/null" ||
  { echo "program_deps_fresh: the program does not build with the program's set" >&2; exit 1; }
[[ -x $root/src/dist/Sendefang/sendefang && -s $root/src/dist/Sendefang/fertig.wav ]] ||
  { echo "program_deps_fresh: the build left no dist/Sendefang/sendefang and fertig.wav" >&2; exit 1; }
in_root "command -v ffmpeg >/dev/null" || { echo "program_deps_fresh: no ffmpeg for the conversions" >&2; exit 1; }
echo "program_deps_fresh: built and installed into dist/ in $((SECONDS - start)) s"
echo "program_deps_fresh: passed ($program packages for the program, $all with the tests')"
