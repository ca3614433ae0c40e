#!/usr/bin/env bash
# scripts/delay-proxy.sh as a user meets it, against the sandbox MariaDB: bad values end
# with status 2, a started proxy writes its env file and relays the mariadb client and
# client_robot to the sandbox (no reply sooner than the round trip), a second start is
# refused, and stop ends it and closes its port. Skipped without a sandbox (fails under CI).
#   tests/scripts/delay_proxy_test.sh DELAY_PROXY_BINARY CLIENT_ROBOT_BINARY
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $# -eq 2 && -x $1 && -x $2 ]] || { echo "usage: $0 DELAY_PROXY_BINARY CLIENT_ROBOT_BINARY" >&2; exit 2; }
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
ROBOT_DELAY_PROXY_BINARY=$(absolute "$1")
export ROBOT_DELAY_PROXY_BINARY
robot=$(absolute "$2")

if [[ -z ${ROBOT_TEST_MARIADB_CNF:-} || -z ${ROBOT_DB_PORT:-} ]]; then
  [[ -z ${CI:-} ]] || { echo "FAIL: no sandbox MariaDB under CI" >&2; exit 1; }
  echo "skipped: no sandbox MariaDB (scripts/db-sandbox.sh start, then source its env)"
  exit 77
fi

work=$(mktemp -d /tmp/client_robot_delay_proxy.XXXXXX)
export ROBOT_DELAY_PROXY_DIR=$work/proxy
database=delay_proxy_test_$$
admin() { mariadb --defaults-file="$ROBOT_TEST_MARIADB_CNF" -N -B "$@"; }
cleanup() {
  "$root/scripts/delay-proxy.sh" stop || true
  admin -e "DROP DATABASE IF EXISTS \`$database\`" || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Bad values: status 2 and a line that says what is wrong.
while IFS='|' read -r what target arguments expected; do
  status=0
  ROBOT_DELAY_PROXY_TARGET=$target "$root/scripts/delay-proxy.sh" start $arguments \
    >"$work/out" 2>&1 || status=$?
  [[ $status -eq 2 ]] || fail "$what: status $status, not 2: $(cat "$work/out")"
  grep -qF -- "$expected" "$work/out" || fail "$what: no '$expected' in: $(cat "$work/out")"
done <<CASES
no round trip|127.0.0.1:$ROBOT_DB_PORT||no round trip given
a round trip without its unit|127.0.0.1:$ROBOT_DB_PORT|RTT=20|bad argument '--rtt=20'
a negative round trip|127.0.0.1:$ROBOT_DB_PORT|RTT=-1ms|bad argument '--rtt=-1ms'
an unknown argument|127.0.0.1:$ROBOT_DB_PORT|RTT=2ms DELAY=1|unknown argument 'DELAY=1'
a target by name|localhost:$ROBOT_DB_PORT|RTT=2ms|bad argument '--target=localhost
CASES

"$root/scripts/delay-proxy.sh" start RTT=20ms >"$work/out" || fail "start: $(cat "$work/out")"
env_file=$ROBOT_DELAY_PROXY_DIR/env
proxy_port=$(sed -n 's/^ROBOT_DB_PORT=//p' "$env_file")
[[ -n $proxy_port && $proxy_port != "$ROBOT_DB_PORT" ]] || fail "env file names no port of its own: $(cat "$env_file")"
grep -qx "ROBOT_DELAY_PROXY_TARGET=127.0.0.1:$ROBOT_DB_PORT" "$env_file" || fail "env file names no target"
"$root/scripts/delay-proxy.sh" status >/dev/null || fail "status of a running proxy: $?"
status=0
"$root/scripts/delay-proxy.sh" start RTT=20ms >"$work/out" 2>&1 || status=$?
[[ $status -eq 1 ]] && grep -q 'already running' "$work/out" || fail "a second start: status $status: $(cat "$work/out")"

# Through the proxy: the greeting, the login and the query are at least two round trips.
started=$(now_ms)
answer=$(admin --port="$proxy_port" -e 'SELECT 6 * 7') || fail "mariadb through the proxy"
elapsed=$(($(now_ms) - started))
[[ $answer == 42 ]] || fail "mariadb through the proxy answered '$answer'"
((elapsed >= 40)) || fail "a login and a query took $elapsed ms through a 20 ms round trip"

# client_robot through it, with the env file loaded after the sandbox's.
admin -e "CREATE DATABASE \`$database\`"
admin "$database" <"$root/sql/alarm.sql"
admin "$database" <"$root/sql/sample_alarms.sql"
before=$(admin "$database" -e 'SELECT COUNT(*) FROM alarm')
(
  set -a
  # shellcheck disable=SC1090
  . "$env_file"
  set +a
  cd "$work" && ROBOT_DB_NAME=$database "$robot" -count 30 -workers 2 >"$work/robot.out" 2>&1
) || fail "client_robot through the proxy: $(cat "$work/robot.out")"
after=$(admin "$database" -e 'SELECT COUNT(*) FROM alarm')
[[ $((after - before)) -eq 30 ]] || fail "client_robot through the proxy stored $((after - before)) copies, not 30"

"$root/scripts/delay-proxy.sh" stop || fail "stop: $?"
status=0
"$root/scripts/delay-proxy.sh" status >/dev/null || status=$?
[[ $status -eq 3 ]] || fail "status after stop: $status, not 3"
if (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then fail "port $proxy_port still open after stop"; fi
grep -q '^delay_proxy: connections [1-9]' "$ROBOT_DELAY_PROXY_DIR/delay_proxy.log" ||
  fail "no counters in the log: $(cat "$ROBOT_DELAY_PROXY_DIR/delay_proxy.log")"
"$root/scripts/delay-proxy.sh" stop || fail "stop of a stopped proxy: $?"

[[ $failures -eq 0 ]] || { echo "$failures failures" >&2; exit 1; }
echo "delay proxy script: all checks passed"
