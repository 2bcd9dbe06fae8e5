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

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}
mirror=$(apt-cache policy | awk '$3 == "bookworm/main" && $4 == "amd64" { print $2; exit }')
[[ -n $mirror ]] || { echo "ci_fresh: apt knows no bookworm main mirror (apt-get update first)" >&2; exit 1; }
eval "$(apt-config shell apt_proxy Acquire::http::Proxy)"
[[ -n ${apt_proxy:-} && -z ${http_proxy:-} ]] && export http_proxy=$apt_proxy

top=$(mktemp -d /tmp/sendefang-ci.XXXXXX)
chmod 755 "$top"
root=$top/root
mounts=(. proc sys dev dev/pts dev/shm)
cleanup() {
  local m i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "$root/${mounts[i]}" 2>/dev/null || true; done
  if [[ $keep == yes ]]; then echo "ci_fresh: the root stays in $root"; else rm -rf --one-file-system "$top"; fi
}
trap cleanup EXIT

start=$SECONDS
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "$mirror" >"$top/debootstrap.log" 2>&1 ||
  { tail -n 20 "$top/debootstrap.log" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
[[ -n ${http_proxy:-} ]] && echo "Acquire::http::Proxy \"$http_proxy\";" >"$root/etc/apt/apt.conf.d/90proxy"
echo "ci_fresh: bookworm from $mirror in $((SECONDS - start)) s"
# The root is a mount point of its own, as on a machine, so the tests that
# make namespaces of their own can make their mounts private.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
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
