#!/usr/bin/env bash
# A throwaway three-node MariaDB Galera cluster behind haproxy, for the cluster tests
# and for trying client_robot against one: every server listens on 127.0.0.1 only,
# each with its own data directory, socket, pid file and ports.
#
#   scripts/db-cluster.sh start|stop|status
#   scripts/db-cluster.sh restart N [whole]   a killed node N (1 to 3) back into the cluster
#
# Environment:
#   ROBOT_CLUSTER_DIR   the cluster's directory (default: .cluster under the checkout)
#
# Run as root, the servers run as the `mysql` user: with root, the rsync daemon of a full
# state transfer drops to `nobody` and cannot write the data directory. The first node
# bootstraps the cluster and gets the database, the accounts, the alarm table and the
# sample alarms; the others join one at a time by a full state transfer (rsync). A join
# that fails is tried once more from an empty data directory on new transfer ports.
#
# Every port (client, group communication, incremental and full state transfer, the
# proxy's) is chosen below the ephemeral range and checked free of any socket, in any
# state: the rsync daemon does not reuse addresses, so a port that a connection used a
# moment ago would make a join fail. Group communication drops a silent node after about
# a second (evs.* below), which brings failover from about 6 s down to about 2 s.
#
# haproxy sends every connection to node 1 while it is healthy, else to the first
# healthy backup (node 2, then node 3). Its health check (an external check, the
# generated $ROBOT_CLUSTER_DIR/check-node) counts a node only when it is synced and ready
# (wsrep_local_state 4, wsrep_ready ON): a login alone also succeeds on a node outside
# the primary component, which answers every statement with error 1047. A node marked
# down has its sessions cut.
#
# `restart N` finds the last committed position of a node that was killed
# (--wsrep-recover) and starts it from there (--wsrep-start-position), so that it
# catches up by an incremental state transfer; it returns once the node is synced.
# `restart N whole` starts it for a whole state transfer instead.
#
# `start` writes $ROBOT_CLUSTER_DIR/env (mode 0600): ROBOT_DB_HOST, ROBOT_DB_PORT (haproxy),
# ROBOT_DB_USER, ROBOT_DB_NAME, ROBOT_DB_PASSWORD_FILE, ROBOT_TEST_MARIADB_CNF (an option
# file for the mariadb client through haproxy), ROBOT_CLUSTER_DIR, ROBOT_CLUSTER_NODES,
# ROBOT_CLUSTER_RESTART (a script that runs `restart N` for this cluster),
# ROBOT_CLUSTER_PROXY_SOCKET (haproxy's statistics socket, mode 0600), and for each node N:
# ROBOT_CLUSTER_NODE<N>_PORT, _PID_FILE, _DATADIR and _CNF (an option file for the
# mariadb client on the node's socket, as the administrator). The password is generated
# at each start and only ever written to files of mode 0600.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/log-tail.bash
. "$root/scripts/log-tail.bash"
dir=${ROBOT_CLUSTER_DIR:-$root/.cluster}
database=pexaro_db
nodes=3
provider=/usr/lib/galera/libgalera_smm.so
# How long a node may take to become synced: a full state transfer on a loaded machine.
sync_patience_s=120

die() { echo "db-cluster: $*" >&2; exit 1; }

find_program() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then command -v "$name"; return 0; fi
    for prefix in /usr/sbin /usr/bin /usr/local/sbin; do
      [[ -x $prefix/$name ]] && { echo "$prefix/$name"; return 0; }
    done
  done
  return 1
}

write_private() {  # write_private FILE: standard input to FILE, mode 0600
  (umask 077 && cat >"$1.tmp") && chmod 600 "$1.tmp" && mv "$1.tmp" "$1"
}

node_dir() { echo "$dir/node$1"; }
datadir() { echo "$dir/node$1/data"; }
pidfile() { echo "$dir/node$1/mariadbd.pid"; }
node_cnf() { echo "$dir/node$1/my.cnf"; }
admin_cnf() { echo "$dir/node$1/admin.cnf"; }
socket_path() {
  local socket
  socket=$dir/node$1/mariadbd.sock
  # Unix socket paths are limited to about 100 bytes.
  if [[ ${#socket} -gt 100 ]]; then
    socket=/tmp/client_robot_$(printf '%s' "$dir" | md5sum | cut -c1-12)_$1.sock
  fi
  echo "$socket"
}

# --- ports ---------------------------------------------------------------------------

# Ports chosen by this run, so that no two roles get the same one.
chosen_ports=" "

port_unused() {  # no socket of any state has the port at either end
  [[ -z $(ss -Htan "( sport = :$1 or dport = :$1 )" 2>/dev/null) ]]
}

pick_port() {  # pick_port VARIABLE: a free port into VARIABLE (not in a subshell: it
  # remembers what it chose)
  local low=32768 port
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range || true
  # Below the ephemeral range, where no outgoing connection takes a port by itself.
  local bottom=20000
  [[ $low -gt $((bottom + 2000)) ]] || bottom=$((low / 2))
  for _ in $(seq 1 500); do
    port=$((bottom + RANDOM % (low - bottom)))
    [[ $chosen_ports == *" $port "* ]] && continue
    if port_unused "$port"; then
      chosen_ports+="$port "
      printf -v "$1" '%s' "$port"
      return 0
    fi
  done
  die "no free port found"
}

# The ports of each node and of haproxy, kept in $dir/ports between commands.
load_ports() {
  [[ -f $dir/ports ]] || die "no cluster in $dir (run: $0 start)"
  # shellcheck disable=SC1091
  source "$dir/ports"
}

save_ports() {
  local n
  {
    echo "proxy_port=$proxy_port"
    for n in $(seq 1 $nodes); do
      echo "client_port[$n]=${client_port[$n]}"
      echo "gcomm_port[$n]=${gcomm_port[$n]}"
      echo "ist_port[$n]=${ist_port[$n]}"
      echo "sst_port[$n]=${sst_port[$n]}"
    done
  } | write_private "$dir/ports"
}

declare -a client_port gcomm_port ist_port sst_port
proxy_port=

# --- servers -------------------------------------------------------------------------

server_pid() {  # server_pid N: the pid of node N's live server
  local file pid
  file=$(pidfile "$1")
  [[ -f $file ]] || return 1
  pid=$(<"$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "--defaults-file=$(node_cnf "$1") " || return 1
  echo "$pid"
}

admin_client() {  # admin_client N args...: the administrator of node N on its socket
  local n=$1
  shift
  "$client" --defaults-file="$(admin_cnf "$n")" "$@"
}

# "4 ON" once node N is synced and ready.
node_state() {
  admin_client "$1" -N -B -e \
    "SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE'), (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_READY')" \
    2>/dev/null | tr '\t' ' '
}

synced() { [[ $(node_state "$1") == "4 ON" ]]; }

wait_synced() {  # wait_synced N: true once node N is synced, false when it died or took too long
  local n=$1 deadline=$((SECONDS + sync_patience_s))
  while ((SECONDS < deadline)); do
    synced "$n" && return 0
    alive "${started_pid[$n]}" || return 1
    sleep 0.3
  done
  return 1
}

write_node_config() {  # write_node_config N
  local n=$1 members="" m
  for m in $(seq 1 $nodes); do members+="${members:+,}127.0.0.1:${gcomm_port[$m]}"; done
  local run_as=""
  [[ $(id -u) -eq 0 ]] && run_as="user=mysql"
  # Group communication: keep-alives every 0.25 s; a peer silent for 1 s is suspected, and
  # dropped as soon as every other member suspects it too. The installation of a new
  # membership keeps 7 s: the two survivors of a kill have each given up waiting for the
  # other and both ended outside the primary component, with 2 s on a loaded machine, and
  # once with 4 s, when the other became audible again after 5 s.
  local gcomm="gmcast.listen_addr=tcp://127.0.0.1:${gcomm_port[$n]}"
  gcomm+="; ist.recv_addr=127.0.0.1:${ist_port[$n]}"
  gcomm+="; evs.keepalive_period=PT0.25S; evs.inactive_check_period=PT0.5S"
  gcomm+="; evs.suspect_timeout=PT1S; evs.inactive_timeout=PT8S; evs.install_timeout=PT7S"
  gcomm+="; gmcast.peer_timeout=PT3S; gcache.size=64M"
  cat >"$(node_cnf "$n")" <<CNF
[mysqld]
$run_as
datadir=$(datadir "$n")
bind-address=127.0.0.1
port=${client_port[$n]}
socket=$(socket_path "$n")
pid-file=$(pidfile "$n")
log-error=$(node_dir "$n")/error.log
skip-name-resolve
innodb-buffer-pool-size=32M
innodb-log-file-size=48M
innodb-flush-log-at-trx-commit=2
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=$provider
wsrep-cluster-name=client_robot_sandbox
wsrep-cluster-address=gcomm://$members
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1
wsrep-node-incoming-address=127.0.0.1:${client_port[$n]}
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:${sst_port[$n]}
wsrep-provider-options=$gcomm
CNF
  chmod 644 "$(node_cnf "$n")"
  printf '[client]\nprotocol=socket\nsocket=%s\nuser=%s\n' "$(socket_path "$n")" "$(id -un)" |
    write_private "$(admin_cnf "$n")"
}

declare -a started_pid

start_server() {  # start_server N [mariadbd options]
  local n=$1
  shift
  rm -f "$(socket_path "$n")"
  (
    # The server outlives its caller: it must not hold the caller's sockets and pipes
    # open (a test's proxy connection would never see its end).
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [[ $fd -gt 2 ]] && eval "exec $fd>&-"
    done
    exec setsid "$server" --defaults-file="$(node_cnf "$n")" "$@" </dev/null >/dev/null 2>&1
  ) &
  started_pid[n]=$!
}

alive() {  # alive PID: running, not a zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

prepare_node_dir() {  # an empty node directory the servers' user owns
  local n=$1
  rm -rf "$(node_dir "$n")"
  mkdir -p "$(datadir "$n")"
  [[ $(id -u) -eq 0 ]] && chown -R mysql:mysql "$(node_dir "$n")"
  return 0
}

kill_node() {  # kill_node N: SIGKILL, then wait until it is gone
  local pid
  pid=$(server_pid "$1") || return 0
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do [[ -d /proc/$pid ]] || break; sleep 0.1; done
}

bootstrap_first_node() {
  prepare_node_dir 1
  write_node_config 1
  local run_as=()
  [[ $(id -u) -eq 0 ]] && run_as=(--user=mysql)
  "$install_db" --no-defaults --datadir="$(datadir 1)" "${run_as[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >"$(node_dir 1)/install.log" 2>&1 ||
    die "mariadb-install-db failed; $(log_tail "$(node_dir 1)/install.log")"
  start_server 1 --wsrep-new-cluster
  wait_synced 1 || die "node 1 did not bootstrap the cluster; $(node_log 1)"
}

# errors_of LOG: the last lines of a node's log that tell of an error, each after "  | "
# on a line of its own (Galera's last lines are often its shutdown, long after the cause).
errors_of() {
  echo "the errors in $1:"
  grep -iE '\[ERROR\]|fail|abort' "$1" 2>/dev/null | tail -n 6 | cut -c1-400 | sed 's/^/  | /' || true
}

node_log() { log_tail "$(node_dir "$1")/error.log"; }  # node_log N: its error log's last lines

join_node() {  # join_node N: a fresh node by a full state transfer, with one more try
  local n=$1 attempt
  for attempt in 1 2; do
    prepare_node_dir "$n"
    write_node_config "$n"
    start_server "$n"
    wait_synced "$n" && return 0
    cp "$(node_dir "$n")/error.log" "$dir/node$n-join$attempt.log" 2>/dev/null || true
    kill_node "$n"
    # New transfer ports: the failure may have been a port that was not free after all.
    pick_port "ist_port[$n]"
    pick_port "sst_port[$n]"
    save_ports
  done
  die "node $n did not join the cluster; $(errors_of "$dir/node$n-join2.log")
$(log_tail "$dir/node$n-join2.log")"
}

write_check_script() {
  # haproxy's external check: arguments proxy address, proxy port, server address, server port.
  # The client's complaint of the last check of each node stays in check-PORT.err, for
  # the cluster tests to show when haproxy serves no node.
  cat >"$dir/check-node" <<SCRIPT
#!/bin/sh
# Generated by scripts/db-cluster.sh: a node counts when it is synced and ready.
state=\$($client --defaults-file=$dir/check.cnf --connect-timeout=1 -h "\$3" -P "\$4" -N -B -e \
  "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state', 'wsrep_ready')" \
  2>"$dir/check-\$4.err") || exit 1
printf '%s\n' "\$state" | grep -qx 'wsrep_local_state	4' || exit 1
printf '%s\n' "\$state" | grep -qx 'wsrep_ready	ON'
SCRIPT
  chmod 700 "$dir/check-node"
}

write_proxy_config() {
  cat >"$dir/haproxy.cfg" <<CFG
global
  maxconn 4096
  external-check
  insecure-fork-wanted
  stats socket $dir/haproxy.sock mode 600 level user

defaults
  mode tcp
  # Also the time an external check process may take (see below).
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  retries 2
  option redispatch

listen mariadb
  bind 127.0.0.1:$proxy_port
  option external-check
  external-check path "/usr/bin:/bin:/usr/sbin:/sbin"
  external-check command $dir/check-node
  # haproxy kills a check process that has not ended within the shorter of "inter" and
  # "timeout connect" (measured with haproxy 2.6) and counts a failure. A check takes
  # 0.3 s or more on a loaded machine; with one second, haproxy once served no node for
  # more than 20 s while both cores were compiling, though the nodes were synced. So a
  # check gets two seconds. A node is checked every two seconds, and every second once a
  # check has failed: a dead node, or one outside the primary component, fails at once
  # and is marked down within three seconds.
  default-server inter 2s fastinter 1s downinter 1s fall 2 rise 2 on-marked-down shutdown-sessions
  server node1 127.0.0.1:${client_port[1]} check
  server node2 127.0.0.1:${client_port[2]} check backup
  server node3 127.0.0.1:${client_port[3]} check backup
CFG
}

proxy_pid() {
  local pid
  [[ -f $dir/haproxy.pid ]] || return 1
  pid=$(head -n1 "$dir/haproxy.pid")
  [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$dir/haproxy.cfg" || return 1
  echo "$pid"
}

proxy_serves() {  # a login through haproxy reaches a synced node
  "$client" --defaults-file="$dir/client.cnf" -N -B -e "SELECT 1" >/dev/null 2>&1
}

start() {
  server=$(find_program mariadbd mysqld) || die "mariadbd not found (run scripts/install-deps.sh galera-4 rsync haproxy)"
  install_db=$(find_program mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
  haproxy=$(find_program haproxy) || die "haproxy not found (run scripts/install-deps.sh galera-4 rsync haproxy)"
  [[ -f $provider ]] || die "$provider not found (run scripts/install-deps.sh galera-4 rsync haproxy)"
  command -v rsync >/dev/null || die "rsync not found (run scripts/install-deps.sh galera-4 rsync haproxy)"
  if [[ -f $dir/ports ]] && status >/dev/null; then
    echo "db-cluster: already running, settings in $dir/env"
    return 0
  fi
  stop >/dev/null 2>&1 || true
  mkdir -p "$dir"
  # The servers' user must reach the node directories; everything secret is 0600.
  chmod 711 "$dir"

  local n
  pick_port proxy_port
  for n in $(seq 1 $nodes); do
    pick_port "client_port[$n]"
    pick_port "gcomm_port[$n]"
    pick_port "ist_port[$n]"
    pick_port "sst_port[$n]"
  done
  save_ports

  bootstrap_first_node

  local password check_password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  check_password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s' "$password" | write_private "$dir/password"
  # Passwords go to the server on standard input, never on a command line. Everything
  # made here reaches the joining nodes with their full state transfer.
  admin_client 1 <<SQL
CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'robot_check'@'127.0.0.1';
ALTER USER 'robot_check'@'127.0.0.1' IDENTIFIED BY '$check_password';
FLUSH PRIVILEGES;
SQL
  admin_client 1 "$database" <"$root/sql/alarm.sql"
  admin_client 1 "$database" <"$root/sql/sample_alarms.sql"

  for n in $(seq 2 $nodes); do join_node "$n"; done

  write_private "$dir/client.cnf" <<CNF
[client]
protocol=tcp
host=127.0.0.1
port=$proxy_port
user=root
password="$password"
CNF
  write_private "$dir/check.cnf" <<CNF
[client]
protocol=tcp
user=robot_check
password="$check_password"
CNF
  write_check_script
  printf '#!/bin/sh\n# Generated by scripts/db-cluster.sh: restart-node N [whole]\nROBOT_CLUSTER_DIR=%q exec %q restart "$@"\n' \
    "$dir" "$root/scripts/db-cluster.sh" >"$dir/restart-node"
  chmod 700 "$dir/restart-node"
  write_proxy_config
  "$haproxy" -c -f "$dir/haproxy.cfg" >"$dir/haproxy-check.log" 2>&1 ||
    die "haproxy refuses $dir/haproxy.cfg; $(log_tail "$dir/haproxy-check.log")"
  "$haproxy" -q -D -p "$dir/haproxy.pid" -f "$dir/haproxy.cfg" </dev/null >"$dir/haproxy-start.log" 2>&1 ||
    die "haproxy did not start; $(log_tail "$dir/haproxy-start.log")"
  local deadline=$((SECONDS + 30))
  until proxy_serves; do
    ((SECONDS < deadline)) || die "haproxy on port $proxy_port does not reach a node"
    sleep 0.2
  done

  {
    cat <<ENV
ROBOT_DB_HOST=127.0.0.1
ROBOT_DB_PORT=$proxy_port
ROBOT_DB_USER=root
ROBOT_DB_NAME=$database
ROBOT_DB_PASSWORD_FILE=$dir/password
ROBOT_TEST_MARIADB_CNF=$dir/client.cnf
ROBOT_CLUSTER_DIR=$dir
ROBOT_CLUSTER_NODES=$nodes
ROBOT_CLUSTER_RESTART=$dir/restart-node
ROBOT_CLUSTER_PROXY_SOCKET=$dir/haproxy.sock
ENV
    for n in $(seq 1 $nodes); do
      cat <<ENV
ROBOT_CLUSTER_NODE${n}_PORT=${client_port[$n]}
ROBOT_CLUSTER_NODE${n}_PID_FILE=$(pidfile "$n")
ROBOT_CLUSTER_NODE${n}_DATADIR=$(datadir "$n")
ROBOT_CLUSTER_NODE${n}_CNF=$(admin_cnf "$n")
ENV
    done
  } | write_private "$dir/env"
  echo "db-cluster: Galera cluster of $nodes nodes behind haproxy on 127.0.0.1:$proxy_port, settings in $dir/env"
}

# A node killed (SIGKILL) and started plainly would need a full state transfer; from its
# recovered position it catches up incrementally.
restart() {
  local n=${1:-} whole=${2:-}
  [[ $n =~ ^[1-9]$ && $n -le $nodes ]] || die "restart needs a node number from 1 to $nodes"
  [[ -z $whole || $whole == whole ]] || die "restart N [whole]: unknown word '$whole'"
  server=$(find_program mariadbd mysqld) || die "mariadbd not found"
  load_ports
  server_pid "$n" >/dev/null && die "node $n is running"
  local log
  log=$(node_dir "$n")/recover.log
  rm -f "$log"
  "$server" --defaults-file="$(node_cnf "$n")" --wsrep-recover --log-error="$log" \
    </dev/null >/dev/null 2>&1 || die "node $n: --wsrep-recover failed; $(log_tail "$log")"
  local position
  position=$(sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$log" | tail -n1)
  [[ -n $position ]] || die "node $n: no recovered position; $(log_tail "$log")"
  # `whole`: the node's own history may hold a commit the cluster went on without (it was
  # killed while the others lost their primary component, and a node behind it was made
  # primary); it then takes the whole state from a member, as an operator would have it.
  [[ -n $whole ]] && position=${position%%:*}:-1
  start_server "$n" --wsrep-start-position="$position"
  wait_synced "$n" && return 0
  # Once more, on new transfer ports and with the whole state: a rejoin has failed on a
  # fresh machine, and what it met (a transfer port not free, a history the cluster went
  # on without) cannot be told from here.
  cp "$(node_dir "$n")/error.log" "$dir/node$n-restart1.log" 2>/dev/null || true
  kill_node "$n"
  pick_port "ist_port[$n]"
  pick_port "sst_port[$n]"
  save_ports
  write_node_config "$n"
  echo "db-cluster: node $n did not rejoin; once more by a whole state transfer. $(errors_of "$dir/node$n-restart1.log")" >&2
  start_server "$n" --wsrep-start-position="${position%%:*}:-1"
  wait_synced "$n" ||
    die "node $n did not rejoin the cluster; $(errors_of "$(node_dir "$n")/error.log")
$(node_log "$n")"
}

stop_node() {
  local n=$1 pid
  pid=$(server_pid "$n") || return 0
  admin_client "$n" -e 'SHUTDOWN' >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    [[ -d /proc/$pid ]] || return 0
    sleep 0.3
  done
  kill -KILL "$pid" 2>/dev/null || true
  echo "db-cluster: node $n ($pid) did not stop in 30 s; killed it" >&2
}

stop() {
  local pid n
  if pid=$(proxy_pid); then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do [[ -d /proc/$pid ]] || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/haproxy.pid"
  # The joiners first, the bootstrap node last.
  for n in $(seq $nodes -1 1); do stop_node "$n"; done
  return 0
}

status() {
  load_ports
  local n state down=0
  if proxy_pid >/dev/null; then
    echo "db-cluster: haproxy on 127.0.0.1:$proxy_port"
  else
    echo "db-cluster: haproxy stopped"
    down=1
  fi
  for n in $(seq 1 $nodes); do
    if server_pid "$n" >/dev/null; then
      state=$(node_state "$n")
      echo "db-cluster: node $n on 127.0.0.1:${client_port[$n]}: local state and ready: ${state:-no answer}"
      [[ $state == "4 ON" ]] || down=1
    else
      echo "db-cluster: node $n on 127.0.0.1:${client_port[$n]}: stopped"
      down=1
    fi
  done
  [[ $down -eq 0 ]] || return 3
}

client=$(find_program mariadb mysql) || die "mariadb client not found (run scripts/install-deps.sh)"
case ${1:-} in
  start) start ;;
  stop) [[ -f $dir/ports ]] && load_ports; stop ;;
  status) status ;;
  restart) restart "${2:-}" "${3:-}" ;;
  *) echo "usage: $0 start|stop|status|restart N [whole]" >&2; exit 2 ;;
esac
