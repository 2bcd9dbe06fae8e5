# A minimal Debian 12 for the slow checks that need a fresh system
# (debootstrap), sourced by them; needs root.
#
#   fresh_root_begin NAME     installs debootstrap if missing; sets $mirror
#                             (apt's bookworm main mirror) and exports
#                             http_proxy from apt's proxy if there is one
#   fresh_root_make DIR [PACKAGE...]
#                             a bookworm there, with the resolver and proxy
#   fresh_root_mount DIR      /proc, /dev and /dev/pts inside it
#   fresh_root_unmount DIR    undoes fresh_root_mount (safe when not mounted)

fresh_root_begin() {
  fresh_name=$1
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  }
  # The mirror of bookworm's main component, in the order apt reads its sources.
  mirror=$(apt-cache policy | awk '$3 == "bookworm/main" && $4 == "amd64" { print $2; exit }')
  [[ -n $mirror ]] || { echo "$fresh_name: apt knows no bookworm main mirror (apt-get update first)" >&2; exit 1; }
  # apt's own proxy, if it has one, for debootstrap as well.
  eval "$(apt-config shell apt_proxy Acquire::http::Proxy)"
  [[ -n ${apt_proxy:-} && -z ${http_proxy:-} ]] && export http_proxy=$apt_proxy
  return 0
}

fresh_root_make() {  # dir, packages to include...
  local dir=$1 include=() start=$SECONDS
  shift
  (($#)) && include=("--include=$(IFS=,; echo "$*")")
  debootstrap --variant=minbase "${include[@]}" bookworm "$dir" "$mirror" >"$dir.log" 2>&1 ||
    { tail -n 20 "$dir.log" >&2; exit 1; }
  rm -f "$dir.log"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  [[ -n ${http_proxy:-} ]] && echo "Acquire::http::Proxy \"$http_proxy\";" >"$dir/etc/apt/apt.conf.d/90proxy"
  echo "$fresh_name: bookworm from $mirror in $((SECONDS - start)) s"
}

fresh_root_mount() {
  mount -t proc proc "$1/proc"
  mount --bind /dev "$1/dev"
  mount --bind /dev/pts "$1/dev/pts"
}

fresh_root_unmount() {
  local m
  for m in dev/pts dev proc; do umount "$1/$m" 2>/dev/null || true; done
}
