# Sourced by the test scripts: waits up to SECONDS for a command to succeed.
#   wait_for SECONDS COMMAND [ARGS...]   (status 1 when the time ran out)
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
