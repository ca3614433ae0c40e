#!/usr/bin/env bash
# A throwaway MariaDB for tests and the demo: its own data directory, socket, pid
# file and port, listening on 127.0.0.1 only.
#
#   scripts/db-sandbox.sh start|stop|status
#
# `stop` says which server it stopped, or that none was running; `status` ends with 0
# when the server answers, 1 when it runs without answering, 3 when none runs.
#
# Environment:
#   ROBOT_SANDBOX_DIR       data directory (default: .sandbox under the checkout)
#   ROBOT_SANDBOX_PORT      TCP port (default 33066)
#   ROBOT_SANDBOX_PASSWORD  password for TCP logins (default: generated at each start)
#
# `start` writes $ROBOT_SANDBOX_DIR/env (mode 0600) with the connection settings:
# ROBOT_DB_HOST, ROBOT_DB_PORT, ROBOT_DB_USER, ROBOT_DB_NAME, ROBOT_DB_PASSWORD_FILE,
# and ROBOT_TEST_MARIADB_CNF, an option file for the mariadb client. The password
# itself is only ever written to files of mode 0600.
#
# The server also accepts TLS, with a certificate for 127.0.0.1 and localhost signed
# by a CA made for this sandbox (under $ROBOT_SANDBOX_DIR/tls, made once). The env
# file names it for tests: ROBOT_TEST_TLS_CA, ROBOT_TEST_TLS_OTHER_CA (a CA that
# signed nothing of this server) and ROBOT_TEST_TLS_USER, an account with the same
# password that the server lets in only over TLS (REQUIRE SSL). Plain logins stay
# possible for every other account.
#
# ROBOT_TEST_MYSQL8_USER (robot_mysql8, same password) is an account whose sessions run
# under MySQL 8.0's default sql_mode (zero dates refused, strict tables), set for it alone
# when it logs in (init_connect, which the server does not run for accounts with SUPER,
# such as root): copies can be tested under both servers' defaults on one server without
# changing the global sql_mode that every other session shares.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/log-tail.bash
. "$root/scripts/log-tail.bash"
dir=${ROBOT_SANDBOX_DIR:-$root/.sandbox}
port=${ROBOT_SANDBOX_PORT:-33066}
database=pexaro_db
mysql8_user=robot_mysql8
mysql8_sql_mode=ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION
datadir=$dir/data
pidfile=$dir/mariadbd.pid
socket=$dir/mariadbd.sock
# Unix socket paths are limited to about 100 bytes.
if [[ ${#socket} -gt 100 ]]; then
  socket=/tmp/client_robot_$(printf '%s' "$dir" | md5sum | cut -c1-16).sock
fi

die() { echo "db-sandbox: $*" >&2; exit 1; }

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

server_pid() {
  [[ -f $pidfile ]] || return 1
  local pid
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # Only a live mariadbd that serves this data directory counts as ours.
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "--datadir=$datadir " || return 1
  echo "$pid"
}

# listening_port PID: the port the server of that pid was started with.
listening_port() { tr '\0' '\n' <"/proc/$1/cmdline" | sed -n 's/^--port=//p'; }

admin_client() {
  # The sandbox's administrative login: the operating-system user through the socket.
  "$client" --no-defaults --protocol=socket --socket="$socket" -u "$(id -un)" "$@"
}

answers() { admin_client -e 'SELECT 1' >/dev/null 2>&1; }

alive() {  # alive PID: running, not a zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# start_logs FROM: what the server wrote at this start, its error log from byte FROM on,
# and whatever it printed before it had opened that log.
start_logs() {
  log_tail "$dir/error.log" 15 "$1"
  [[ ! -s $dir/server.out ]] || { echo; log_tail "$dir/server.out" 5; }
}

write_private() {  # write_private FILE: standard input to FILE, mode 0600
  (umask 077 && cat >"$1.tmp") && chmod 600 "$1.tmp" && mv "$1.tmp" "$1"
}

# A CA and a server certificate for this sandbox, and a second, unrelated CA.
make_certificates() {
  local tls=$dir/tls
  [[ -f $tls/server.pem && -f $tls/other-ca.pem ]] && return 0
  command -v openssl >/dev/null || die "openssl not found (run scripts/install-deps.sh)"
  mkdir -p "$tls"
  (
    cd "$tls"
    umask 077
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca-key.pem -out ca.pem -days 3650 \
      -subj "/CN=client_robot sandbox CA" 2>/dev/null
    openssl req -x509 "${ec[@]}" -keyout other-ca-key.pem -out other-ca.pem -days 3650 \
      -subj "/CN=client_robot unrelated CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout server-key.pem -out server.csr \
      -subj "/CN=client_robot sandbox server" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
      -days 3650 -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 644 ca.pem other-ca.pem server.pem
  ) || die "could not make the TLS certificates"
}

start() {
  local log_start="" started=""
  server=$(find_program mariadbd mysqld) || die "mariadbd not found (run scripts/install-deps.sh)"
  install_db=$(find_program mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
  # Temporary files of its own: several servers bootstrapping at once in the shared /tmp
  # were seen to fail on each other's temporary tables ("Could not remove temporary
  # table: '/tmp/#sql-temptable-...'"), twice in a row.
  mkdir -p "$dir/tmp"
  chmod 700 "$dir"
  make_certificates

  if ! server_pid >/dev/null; then
    run_as=()
    [[ $(id -u) -eq 0 ]] && run_as=(--user=root)
    if [[ ! -d $datadir/mysql ]]; then
      install() {
        "$install_db" --no-defaults --datadir="$datadir" "${run_as[@]}" --tmpdir="$dir/tmp" \
          --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
      }
      # Seen to fail now and then on a machine running several servers at once: once
      # more from an empty data directory, then give up with the reason.
      if ! install; then
        cp "$dir/install.log" "$dir/install-first.log"
        rm -rf "$datadir"
        install || die "mariadb-install-db failed twice; $(log_tail "$dir/install.log")"
      fi
    fi
    rm -f "$socket"
    log_start=$(stat -c %s "$dir/error.log" 2>/dev/null || echo 0)
    setsid "$server" --no-defaults --datadir="$datadir" "${run_as[@]}" --tmpdir="$dir/tmp" \
      --bind-address=127.0.0.1 --port="$port" --socket="$socket" --pid-file="$pidfile" \
      --skip-name-resolve --log-error="$dir/error.log" \
      --innodb-buffer-pool-size=64M --innodb-log-file-size=48M \
      --innodb-flush-log-at-trx-commit=2 --skip-log-bin \
      --ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server.pem" --ssl-key="$dir/tls/server-key.pem" \
      "--init-connect=SET SESSION sql_mode = IF(CURRENT_USER() = '$mysql8_user@127.0.0.1', '$mysql8_sql_mode', @@SESSION.sql_mode)" \
      ${ROBOT_SANDBOX_SERVER_OPTIONS:-} </dev/null >"$dir/server.out" 2>&1 &
    # Not a process group leader, so setsid does not fork: this is the server's pid.
    started=$!
  fi

  for _ in $(seq 1 120); do
    answers && break
    # A server that has ended will not answer: its last words say why (a port taken, say).
    if [[ -n $started ]] && ! alive "$started"; then
      die "server ended at start; $(start_logs "$log_start")"
    fi
    sleep 0.5
  done
  answers || die "server did not answer within 60 s; $(start_logs "${log_start:-0}")"

  local password=${ROBOT_SANDBOX_PASSWORD:-}
  if [[ -z $password ]]; then
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  fi
  printf '%s' "$password" | write_private "$dir/password"

  # The password goes to the server on standard input, never on a command line.
  local quoted=${password//\\/\\\\}
  quoted=${quoted//\'/\\\'}
  admin_client <<SQL
CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$quoted';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'robot_tls'@'127.0.0.1';
ALTER USER 'robot_tls'@'127.0.0.1' IDENTIFIED BY '$quoted' REQUIRE SSL;
GRANT ALL PRIVILEGES ON *.* TO 'robot_tls'@'127.0.0.1';
CREATE USER IF NOT EXISTS '$mysql8_user'@'127.0.0.1';
ALTER USER '$mysql8_user'@'127.0.0.1' IDENTIFIED BY '$quoted';
GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, INDEX, ALTER ON *.* TO '$mysql8_user'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  admin_client "$database" <"$root/sql/alarm.sql"

  write_private "$dir/client.cnf" <<CNF
[client]
protocol=tcp
host=127.0.0.1
port=$port
user=root
password="$(printf '%s' "$password" | sed 's/\\/\\\\/g; s/"/\\"/g')"
CNF
  write_private "$dir/env" <<ENV
ROBOT_DB_HOST=127.0.0.1
ROBOT_DB_PORT=$port
ROBOT_DB_USER=root
ROBOT_DB_NAME=$database
ROBOT_DB_PASSWORD_FILE=$dir/password
ROBOT_TEST_MARIADB_CNF=$dir/client.cnf
ROBOT_TEST_TLS_CA=$dir/tls/ca.pem
ROBOT_TEST_TLS_OTHER_CA=$dir/tls/other-ca.pem
ROBOT_TEST_TLS_USER=robot_tls
ROBOT_TEST_MYSQL8_USER=$mysql8_user
ENV
  echo "db-sandbox: MariaDB on 127.0.0.1:$port, settings in $dir/env"
}

stop() {
  local pid server_port
  pid=$(server_pid) || {
    rm -f "$pidfile"
    echo "db-sandbox: no server of $dir was running"
    return 0
  }
  server_port=$(listening_port "$pid")
  admin_client -e 'SHUTDOWN' >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 60); do
    [[ -d /proc/$pid ]] || break
    sleep 0.5
  done
  # Kill first, then tell: the message may go to a reader that is gone.
  local killed=0
  if [[ -d /proc/$pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    killed=1
  fi
  rm -f "$pidfile"
  if [[ $killed -eq 0 ]]; then
    echo "db-sandbox: stopped the server of $dir (pid $pid, port $server_port)"
  else
    echo "db-sandbox: server $pid of $dir (port $server_port) did not stop in 30 s; killed it" >&2
  fi
}

# Status 0 when the server answers, 1 when it runs but does not answer (yet), 3 when no
# server of this directory runs.
status() {
  if ! pid=$(server_pid); then
    echo "db-sandbox: stopped (dir $dir)"
    return 3
  elif answers; then
    echo "db-sandbox: running (pid $pid, port $(listening_port "$pid"), dir $dir)"
  else
    echo "db-sandbox: server $pid of $dir runs but does not answer"
    return 1
  fi
}

client=$(find_program mariadb mysql) || die "mariadb client not found (run scripts/install-deps.sh)"
case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
