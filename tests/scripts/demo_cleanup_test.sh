#!/usr/bin/env bash
# The demo stops its sandbox MariaDB however its output is consumed: run as
# `scripts/demo.sh 2>&1 | tee demo.log` in a process group of its own, as a terminal's
# foreground job is, then ended the ways a user ends it. The server must be gone after.
# Run through `tee -i`, as README shows, Ctrl-C leaves the summary in the log. A sandbox
# that was running before the demo (the tour's) is used and left running.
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

# check NAME KILL_READER_FIRST SIGNAL TEE_OPTIONS SANDBOX: starts the demo, waits until it
# reports inserts, kills the reader (tee) when asked, then sends SIGNAL to the whole
# process group. With tee -i the log must end up holding the demo's stop hint and the
# summary. SANDBOX "running" starts the sandbox before the demo, which must leave it
# running; "none" leaves it to the demo, which must stop it.
check() {
  local name=$1 kill_reader=$2 signal=$3 tee_options=$4 sandbox=$5 before=
  rm -f "$work/demo.log" "$work/group" "$work/reader"
  if [[ $sandbox == running ]]; then
    "$root/scripts/db-sandbox.sh" start >/dev/null || { fail "$name" "the sandbox did not start"; return; }
    before=$(<"$ROBOT_SANDBOX_DIR/mariadbd.pid")
  fi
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
  [[ -z $before || $server == "$before" ]] || fail "$name" "the demo started server $server beside the running $before"

  [[ $kill_reader == yes ]] && kill -KILL "$(<"$work/reader")"
  kill "-$signal" -- "-$group"
  local failures_before=$failures
  if ! wait_until 60 eval '! group_running'; then
    fail "$name" "demo still running 60 s after SIG$signal"
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  group=
  if [[ $sandbox == running ]]; then
    alive "$server" || fail "$name" "the demo stopped sandbox server $server, which was running before it"
    grep -q '^demo: the sandbox in .* was running before the demo and stays running' "$work/demo.log" ||
      [[ $tee_options != -i ]] || fail "$name" "the log does not say that the sandbox stays running"
  else
    wait_until 5 server_gone || fail "$name" "sandbox server $server still running after the demo ended"
    grep -q "^db-sandbox: stopped the server of $ROBOT_SANDBOX_DIR (pid $server, port $ROBOT_SANDBOX_PORT)" "$work/demo.log" ||
      [[ $tee_options != -i ]] || fail "$name" "the log does not say which server the demo stopped"
  fi
  if [[ $tee_options == -i ]]; then
    grep -q '^demo: Ctrl-C stops the demo' "$work/demo.log" || fail "$name" "the log does not say how to stop the demo"
    grep -q '^summary: ' "$work/demo.log" || fail "$name" "the log lost the summary"
  fi
  "$root/scripts/db-sandbox.sh" stop >/dev/null 2>&1 || true
  [[ $failures -gt $failures_before ]] || echo "ok: $name"
}

# name                                     kill tee first  signal  tee options  sandbox before
check "tee gone, then Ctrl-C"              yes             INT     ""           none
check "Ctrl-C to demo and tee together"    no              INT     ""           none
check "terminal closed"                    no              HUP     ""           none
check "Ctrl-C to demo and tee -i together" no              INT     -i           none
check "a sandbox already running, tee -i"  no              INT     -i           running
check "a sandbox already running, tee gone" yes            INT     ""           running

[[ $failures -eq 0 ]]
