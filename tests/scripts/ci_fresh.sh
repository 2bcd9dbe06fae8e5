#!/usr/bin/env bash
# The whole test run as CI makes it on a new machine: a minimal Debian 12
# (debootstrap) under /tmp, from the mirror the machine's apt uses, with a
# clone of this repository's HEAD in /src and nothing else installed or
# cached. There `.ci/run` runs on the cores given (all by default), pinned
# with taskset, so nproc and every build inside see only those. Prints each
# phase's time as the run does, and the whole run's at the end.
# Slow (most of an hour on two cores, 12 GB under /tmp), so not part of the suite.
# Needs root; installs debootstrap on this machine if it is missing.
#
#   ./tests/scripts/ci_fresh.sh [--cpus 0,1] [--keep]
#     --cpus LIST   the cores to run on (taskset's list)
#     --keep        leave the root under /tmp for a look afterwards
set -euo pipefail
cpus=
keep=no
while (($#)); do
  case $1 in
    --cpus) cpus=$2; shift ;;
    --keep) keep=yes ;;
    *) echo "ci_fresh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$0")/../.."
repo=$(pwd)

. tests/scripts/fresh_root.sh
fresh_root_begin ci_fresh

top=$(mktemp -d /tmp/sendefang-ci.XXXXXX)
chmod 755 "$top"
root=$top/root
cleanup() {
  umount "$root/dev/shm" "$root/sys" 2>/dev/null || true
  fresh_root_unmount "$root"
  umount "$root" 2>/dev/null || true
  if [[ $keep == yes ]]; then echo "ci_fresh: the root stays in $root"; else rm -rf --one-file-system "$top"; fi
}
trap cleanup EXIT

fresh_root_make "$root" git ca-certificates
# The machine's own trust for the outside network, as a machine of this kind
# has it: its local certificate authorities, and npm's settings to use them.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi
for f in /usr/etc/npmrc /etc/npmrc; do
  [[ -f $f ]] || continue
  mkdir -p "$root/usr/etc" && cp "$f" "$root/usr/etc/npmrc" && cp "$f" "$root/etc/npmrc"
done
# The root is a mount point of its own, as on a machine, so the tests that
# make namespaces of their own can make their mounts private.
mount --bind "$root" "$root"
fresh_root_mount "$root"
mount -t sysfs sys "$root/sys"
mount -t tmpfs shm "$root/dev/shm"
git clone -q --no-local "$repo" "$root/src"
echo "ci_fresh: $(git -C "$root/src" log -1 --format='%h %s')"

# As CI starts it: root, an empty environment but for the proxy, the lists
# of packages not yet read.
start=$SECONDS
rc=0
taskset -c "${cpus:-0-$(($(nproc) - 1))}" \
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 ${http_proxy:+http_proxy=$http_proxy} \
  bash -c 'cd /src && echo "ci_fresh: $(nproc) cores" && .ci/run' || rc=$?
echo "ci_fresh: .ci/run ended with $rc after $((SECONDS - start)) s"
exit "$rc"
