#!/usr/bin/env bash
# The demo: installs what is missing, builds the release preset, starts the sandbox
# MariaDB on 127.0.0.1:33066 (or uses the one of its directory that is running already),
# loads the sample alarms when element SMF/SZ_01 has none, and runs client_robot in the
# foreground with its own progress line every few seconds (-progress) and its Prometheus
# metrics on a free loopback port (-metrics), whose address it prints. Ctrl-C stops the
# program, which writes its summary, and the sandbox if the demo started it.
#
# A sandbox that the demo started is stopped however the demo ends, also when whatever
# reads its output is gone first (`scripts/demo.sh | tee demo.log` and Ctrl-C ends tee
# too; `tee -i` outlives the Ctrl-C and keeps the summary). One that was running before
# (the tour's, say) is left running.
#
# Environment: ROBOT_SANDBOX_DIR (default .sandbox), ROBOT_SANDBOX_PORT (default 33066),
# DEMO_REPORT_SECONDS (default 3), DEMO_METRICS_ADDRESS (default 127.0.0.1 and a free
# port), DEMO_CLIENT_ROBOT (a client_robot to run instead of building the release preset).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

export ROBOT_SANDBOX_PORT=${ROBOT_SANDBOX_PORT:-33066}
sandbox_dir=${ROBOT_SANDBOX_DIR:-$root/.sandbox}
export ROBOT_SANDBOX_DIR=$sandbox_dir
interval=${DEMO_REPORT_SECONDS:-3}

client_robot=${DEMO_CLIENT_ROBOT:-build/release/client_robot}
scripts/install-deps.sh
if [[ -z ${DEMO_CLIENT_ROBOT:-} ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target client_robot -j 2
fi

# Whether this demo started the sandbox, and so stops it at the end.
started_sandbox=no
# shellcheck disable=SC2317  # called through the traps
cleanup() {
  # The reader of the output may have gone: a write to it must then fail quietly rather
  # than end this shell (SIGPIPE) before the server is stopped. Signals ignored here stay
  # ignored in the commands run from here on, so a second Ctrl-C cannot cut the stop short.
  trap - EXIT
  trap '' INT TERM HUP PIPE
  set +e
  if [[ $started_sandbox == no ]]; then
    echo "demo: the sandbox in $sandbox_dir was running before the demo and stays running" >&2 2>/dev/null
    return
  fi
  echo "demo: stopping the sandbox it started" >&2 2>/dev/null
  # The stop's own messages come through a pipe this shell reads, which stays open.
  local messages
  messages=$(scripts/db-sandbox.sh stop 2>&1)
  [[ -z $messages ]] || echo "$messages" >&2 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Without a trap, a write to a closed pipe would end the shell without its EXIT trap.
trap 'exit 141' PIPE

# A sandbox already running is used as it is, and left running. Set before the start, so
# that a start that fails halfway is cleaned up too.
sandbox_status=0
scripts/db-sandbox.sh status >/dev/null || sandbox_status=$?
[[ $sandbox_status -ne 3 ]] || started_sandbox=yes
scripts/db-sandbox.sh start
set -a
# shellcheck disable=SC1091
source "$sandbox_dir/env"
set +a

# The mariadb client reads the password from the sandbox's option file.
sql() { mariadb --defaults-file="$ROBOT_TEST_MARIADB_CNF" -N -B "$ROBOT_DB_NAME" "$@"; }

templates=$(sql -e "SELECT COUNT(*) FROM alarm WHERE ne_type = 'SMF' AND ne_id = 'SZ_01'")
if [[ $templates -eq 0 ]]; then
  sql <sql/sample_alarms.sql
  echo "demo: loaded sql/sample_alarms.sql" >&2
fi

metrics_address=${DEMO_METRICS_ADDRESS:-127.0.0.1:$(scripts/free-port.sh)}
echo "demo: metrics at http://$metrics_address/metrics (curl it, or let Prometheus scrape it)" >&2
echo "demo: running client_robot against $ROBOT_DB_HOST:$ROBOT_DB_PORT/$ROBOT_DB_NAME" >&2
if [[ $started_sandbox == yes ]]; then
  stops="then the sandbox stops"
else
  stops="the sandbox, running before, stays running"
fi
echo "demo: Ctrl-C stops the demo: client_robot writes its summary, $stops (through a pipe, use tee -i to keep the summary)" >&2
status=0
"$client_robot" -progress "$interval" -metrics "$metrics_address" || status=$?
exit "$status"
