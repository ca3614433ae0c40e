#!/usr/bin/env bash
# The sandbox scripts start their servers on a busy machine: each is started and stopped
# many times while busy loops keep every core loaded, as a Galera cluster starting beside
# them does in scripts/test.sh. Every start must succeed and leave a server that answers
# on its port, and every stop must leave no server behind.
#   tests/scripts/sandbox_under_load_test.sh [PROMETHEUS_ROUNDS [MARIADB_ROUNDS]]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prometheus_rounds=${1:-6}
mariadb_rounds=${2:-2}
work=$(mktemp -d /tmp/client_robot_load_test.XXXXXX)
export ROBOT_PROMETHEUS_DIR=$work/prometheus ROBOT_SANDBOX_DIR=$work/mariadb

load=()
cleanup() {
  ((${#load[@]} == 0)) || kill "${load[@]}" 2>/dev/null || true
  "$root/scripts/prometheus-sandbox.sh" stop >/dev/null 2>&1 || true
  "$root/scripts/db-sandbox.sh" stop >/dev/null 2>&1 || true
  # Whatever a failed round left running.
  pkill -KILL -f -- "$work/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Twice as many busy loops as cores, half of them forking without pause, each ended by the
# trap or after five minutes at most.
for _ in $(seq 1 "$(nproc)"); do
  timeout 300 bash -c "while :; do :; done" &
  load+=($!)
  timeout 300 bash -c "while :; do /bin/true; done" &
  load+=($!)
done

# On a loaded machine the process just started may take a while to become the server,
# and until then it shows none of the server's command line. A prometheus found first on
# PATH that sets its arguments aside, and becomes the real one only a second later, makes
# that wait certain in every other round.
real_prometheus=$(command -v prometheus)
mkdir -p "$work/slow-start"
cat >"$work/slow-start/prometheus" <<SCRIPT
#!/usr/bin/env bash
printf '%s\0' "\$@" >"$work/slow-start/arguments"
exec bash "$work/slow-start/become"
SCRIPT
cat >"$work/slow-start/become" <<SCRIPT
sleep 1
mapfile -d '' arguments <"$work/slow-start/arguments"
exec "$real_prometheus" "\${arguments[@]}"
SCRIPT
chmod 755 "$work/slow-start/prometheus"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# No process whose command line names this test's directory may outlive a stop.
leftovers() { pgrep -f -- "$1" || true; }

for round in $(seq 1 "$prometheus_rounds"); do
  path=$PATH
  ((round % 2 == 1)) && path=$work/slow-start:$PATH
  if ! PATH=$path "$root/scripts/prometheus-sandbox.sh" start 2>"$work/prometheus-start.err"; then
    fail "prometheus-sandbox start, round $round: $(cat "$work/prometheus-start.err")"
    continue
  fi
  port=$(sed -n 's/^ROBOT_TEST_PROMETHEUS_ADDRESS=127.0.0.1://p' "$ROBOT_PROMETHEUS_DIR/env")
  listening "$port" || fail "prometheus-sandbox round $round: nothing listens on port $port"
  "$root/scripts/prometheus-sandbox.sh" stop
  left=$(leftovers "$ROBOT_PROMETHEUS_DIR/data")
  [[ -z $left ]] || fail "prometheus-sandbox round $round: still running after stop: $left"
  rm -f "$ROBOT_PROMETHEUS_DIR/env"
done

for round in $(seq 1 "$mariadb_rounds"); do
  ROBOT_SANDBOX_PORT=$("$root/scripts/free-port.sh")
  export ROBOT_SANDBOX_PORT
  if ! "$root/scripts/db-sandbox.sh" start >/dev/null 2>"$work/mariadb-start.err"; then
    fail "db-sandbox start, round $round: $(cat "$work/mariadb-start.err")"
    continue
  fi
  listening "$ROBOT_SANDBOX_PORT" || fail "db-sandbox round $round: nothing listens on $ROBOT_SANDBOX_PORT"
  "$root/scripts/db-sandbox.sh" stop
  left=$(leftovers "--datadir=$ROBOT_SANDBOX_DIR/data")
  [[ -z $left ]] || fail "db-sandbox round $round: still running after stop: $left"
done

echo "sandbox_under_load: $((prometheus_rounds + mariadb_rounds)) starts, $failures failures"
[[ $failures -eq 0 ]]
