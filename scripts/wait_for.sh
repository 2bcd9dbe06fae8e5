# Sourced by the test scripts.
#   wait_for SECONDS COMMAND [ARGS...]          waits up to SECONDS for COMMAND to succeed
#                                               (status 1 when the time ran out)
#   bounded [-q] SECONDS WHAT PROGRAM [ARGS...] runs PROGRAM for at most SECONDS (with -q,
#                                               its output dropped); when the time runs out,
#                                               says on stderr that it gave up waiting for
#                                               WHAT (status 124)
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
bounded() {
  local quiet=0 status=0
  [[ $1 == -q ]] && { quiet=1; shift; }
  local limit=$1 what=$2; shift 2
  if ((quiet)); then
    timeout -k 5 "$limit" "$@" >/dev/null 2>&1 || status=$?
  else
    timeout -k 5 "$limit" "$@" || status=$?
  fi
  if ((status == 124 || status == 137)); then
    echo "$(basename "$0" .sh): gave up after $limit s waiting for $what" >&2
    return 124
  fi
  return "$status"
}
