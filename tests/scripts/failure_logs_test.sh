#!/usr/bin/env bash
# A script whose server or tool fails says why in its own message: it quotes the last
# lines of that program's log, so that a CI page shows the cause after the log is gone.
# Stand-ins for mariadb-install-db, mariadbd and prometheus, first on PATH, fail the way
# the real ones do (a line of their own in their log, then an exit); each case runs a
# script's start with them and looks for that line in what the script printed, after its
# directory has been removed.
#   tests/scripts/failure_logs_test.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/client_robot_failure_logs.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL ($1): $2" >&2
  failures=$((failures + 1))
}

# stand_in NAME LOG_OF_ARGUMENTS: an executable NAME in $work/bin that writes a few lines
# ending in "NAME: the cause, as its own log gives it" to the log its arguments name and
# exits 1. LOG_OF_ARGUMENTS is bash that sets `log` from "$@" (stdout when it stays empty).
stand_in() {
  mkdir -p "$work/bin"
  cat >"$work/bin/$1" <<SCRIPT
#!/usr/bin/env bash
log=
$2
{
  for i in \$(seq 1 30); do echo "$1: line \$i of what it did first"; done
  echo "[ERROR] $1: the cause, as its own log gives it"
} >>"\${log:-/dev/stdout}"
exit 1
SCRIPT
  chmod +x "$work/bin/$1"
}

# An installation that succeeds: the system tables' directory, nothing else.
succeeding_install() {
  mkdir -p "$work/bin"
  cat >"$work/bin/mariadb-install-db" <<'SCRIPT'
#!/usr/bin/env bash
for argument in "$@"; do
  case $argument in --datadir=*) mkdir -p "${argument#--datadir=}/mysql" ;; esac
done
SCRIPT
  chmod +x "$work/bin/mariadb-install-db"
}

# The log that mariadbd is told of: --log-error=FILE, or log-error= in its --defaults-file.
# shellcheck disable=SC2016  # bash for the stand-in, expanded there
server_log='for argument in "$@"; do
  case $argument in
    --log-error=*) log=${argument#--log-error=} ;;
    --defaults-file=*) log=$(sed -n "s/^log-error=//p" "${argument#--defaults-file=}") ;;
  esac
done'

# expect NAME PROGRAM DIRECTORY COMMAND...: COMMAND fails within 30 s, and its message,
# read after DIRECTORY is removed, quotes PROGRAM's last line and not its early ones.
expect() {
  local name=$1 program=$2 directory=$3 status=0
  shift 3
  PATH="$work/bin:$PATH" timeout 30 "$@" >"$work/output" 2>&1 || status=$?
  rm -rf "$directory"
  if [[ $status -eq 0 ]]; then
    fail "$name" "the script succeeded"
  elif [[ $status -eq 124 ]]; then
    fail "$name" "the script was still waiting after 30 s"
  elif ! grep -qF "  | [ERROR] $program: the cause, as its own log gives it" "$work/output"; then
    fail "$name" "the message does not quote the log: $(cat "$work/output")"
  elif grep -qF "$program: line 1 of" "$work/output"; then
    fail "$name" "the message quotes the whole log, not its last lines: $(cat "$work/output")"
  else
    echo "ok: $name"
  fi
  rm -rf "${work:?}/bin"
}

sandbox=(env ROBOT_SANDBOX_DIR="$work/sandbox" ROBOT_SANDBOX_PORT="$("$root/scripts/free-port.sh")"
  "$root/scripts/db-sandbox.sh")
cluster=(env ROBOT_CLUSTER_DIR="$work/cluster" "$root/scripts/db-cluster.sh")

stand_in mariadb-install-db ''
expect "sandbox: mariadb-install-db fails" mariadb-install-db "$work/sandbox" "${sandbox[@]}" start

succeeding_install
stand_in mariadbd "$server_log"
expect "sandbox: the server ends at start" mariadbd "$work/sandbox" "${sandbox[@]}" start

stand_in prometheus 'log='
expect "prometheus: it ends at start" prometheus "$work/prometheus" \
  env ROBOT_PROMETHEUS_DIR="$work/prometheus" "$root/scripts/prometheus-sandbox.sh" start

# The cluster needs Galera and haproxy installed before it gets as far as the install.
if [[ -f /usr/lib/galera/libgalera_smm.so ]] && command -v haproxy rsync >/dev/null; then
  stand_in mariadb-install-db ''
  expect "cluster: mariadb-install-db fails" mariadb-install-db "$work/cluster" "${cluster[@]}" start
  succeeding_install
  stand_in mariadbd "$server_log"
  expect "cluster: the first node ends at start" mariadbd "$work/cluster" "${cluster[@]}" start
else
  echo "skipped: the cluster cases (no Galera provider, haproxy or rsync)"
fi

[[ $failures -eq 0 ]]
