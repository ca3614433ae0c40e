#!/usr/bin/env bash
# The demo stops its sandbox MariaDB however its output is consumed: run as
# `scripts/demo.sh 2>&1 | tee demo.log` in a process group of its own, as a terminal's
# foreground job is, then ended the ways a user ends it. The server must be gone after.
# Run through `tee -i`, as README shows, Ctrl-C leaves the summary in the log.
#   tests/scripts/demo_cleanup_test.sh CLIENT_ROBOT_BINARY
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $# -eq 1 && -x $1 ]] || { echo "usage: $0 CLIENT_ROBOT_BINARY" >&2; exit 2; }
work=$(mktemp -d /tmp/client_robot_demo_test.XXXXXX)
export ROBOT_SANDBOX_DIR=$work/sandbox
ROBOT_SANDBOX_PORT=$("$root/scripts/free-port.sh")
export ROBOT_SANDBOX_PORT
export DEMO_CLIENT_ROBOT=$1 DEMO_REPORT_SECONDS=1

group=
cleanup() {
  [[ -n $group ]] && group_running && kill -KILL -- "-$group" 2>/dev/null
  "$root/scripts/db-sandbox.sh" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL ($1): $2" >&2
  [[ -f $work/demo.log ]] && sed 's/^/  | /' "$work/demo.log" >&2
  failures=$((failures + 1))
}

# A live (not zombie) mariadbd of this test's sandbox: pids are soon reused.
alive() {
  tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -qF -- "--datadir=$ROBOT_SANDBOX_DIR/data " &&
    ! awk '{ exit $3 != "Z" }' "/proc/$1/stat" 2>/dev/null
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [[ $SECONDS -lt $deadline ]] || return 1
    sleep 0.2
  done
}

group_running() { kill -0 -- "-$group" 2>/dev/null; }
reporting() { grep -q '^progress: ' "$work/demo.log" 2>/dev/null || ! group_running; }
server_gone() { ! alive "$server"; }

# check NAME KILL_READER_FIRST SIGNAL TEE_OPTIONS: starts the demo, waits until it reports
# inserts, kills the reader (tee) when asked, then sends SIGNAL to the whole process group.
# With tee -i the log must end up holding the demo's stop hint and the summary.
check() {
  local name=$1 kill_reader=$2 signal=$3 tee_options=$4
  rm -f "$work/demo.log" "$work/group" "$work/reader"
  # Started from a subshell, so that this shell reports nothing about how the group ends,
  # with every signal at its default action as in a terminal (a background job of a script
  # ignores SIGINT, and whoever started this test may have ignored SIGPIPE).
  (setsid env --default-signal bash -c 'echo $$ >"$2/group"
    "$1/scripts/demo.sh" 2>&1 | (echo $BASHPID >"$2/reader"; exec tee $3 "$2/demo.log" >/dev/null)' \
    _ "$root" "$work" "$tee_options" </dev/null >/dev/null 2>&1 &)
  wait_until 10 test -s "$work/group" -a -s "$work/reader" || { fail "$name" "demo did not start"; return; }
  group=$(<"$work/group")
  if ! wait_until 180 reporting || ! group_running; then
    fail "$name" "demo ended before it reported inserts"
    return
  fi
  server=$(<"$ROBOT_SANDBOX_DIR/mariadbd.pid")
  alive "$server" || { fail "$name" "no sandbox server while the demo runs"; return; }

  [[ $kill_reader == yes ]] && kill -KILL "$(<"$work/reader")"
  kill "-$signal" -- "-$group"
  local before=$failures
  if ! wait_until 60 eval '! group_running'; then
    fail "$name" "demo still running 60 s after SIG$signal"
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  group=
  wait_until 5 server_gone || fail "$name" "sandbox server $server still running after the demo ended"
  if [[ $tee_options == -i ]]; then
    grep -q '^demo: Ctrl-C stops the demo' "$work/demo.log" || fail "$name" "the log does not say how to stop the demo"
    grep -q '^summary: ' "$work/demo.log" || fail "$name" "the log lost the summary"
  fi
  "$root/scripts/db-sandbox.sh" stop >/dev/null 2>&1 || true
  [[ $failures -gt $before ]] || echo "ok: $name"
}

# name                                     kill tee first  signal  tee options
check "tee gone, then Ctrl-C"              yes             INT     ""
check "Ctrl-C to demo and tee together"    no              INT     ""
check "terminal closed"                    no              HUP     ""
check "Ctrl-C to demo and tee -i together" no              INT     -i

[[ $failures -eq 0 ]]
