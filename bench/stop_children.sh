# Sourced by the bench scripts. stop_children PID...: SIGTERM, then SIGKILL
# for those still running after 5 s (a child may ignore the signal, be
# stopped, or miss it).
stop_children() {
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  local pid alive
  for _ in $(seq 50); do
    alive=0
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ $alive -eq 1 ] || return 0
    sleep 0.1
  done
  kill -9 "$@" 2>/dev/null || true
}
