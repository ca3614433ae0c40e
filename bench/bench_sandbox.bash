# shellcheck shell=bash
# The benchmarks' own throwaway MariaDB, sourced by bench/*.sh from the checkout's root:
#   start_bench_sandbox    starts it on a free port (stopped on exit), exports ROBOT_DB_*
#                          for database `bench` and defines sql
#   reset_table [COLUMN]   the alarm table anew with three templates of SMF/SZ_01, and
#                          one more column definition when given
#   load_elements N LIST   the table anew with N elements of those three templates each,
#                          their names in the file LIST
# $sandbox is the run's scratch directory; $child, when set, is killed on exit.

child=
sandbox=

stop_bench_sandbox() {
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null && wait "$child" 2>/dev/null
  scripts/db-sandbox.sh stop || true
  rm -rf "$sandbox"
}

start_bench_sandbox() {
  sandbox=$(mktemp -d /tmp/client_robot_bench.XXXXXX)
  export ROBOT_SANDBOX_DIR=$sandbox
  ROBOT_SANDBOX_PORT=$(scripts/free-port.sh)
  export ROBOT_SANDBOX_PORT
  trap stop_bench_sandbox EXIT
  scripts/db-sandbox.sh start >/dev/null
  set -a
  # shellcheck disable=SC1091
  source "$sandbox/env"
  set +a
  export ROBOT_DB_NAME=bench
  sql -e 'CREATE DATABASE IF NOT EXISTS bench CHARACTER SET utf8mb4'
}

sql() { mariadb --defaults-file="$ROBOT_TEST_MARIADB_CNF" -N -B "$@"; }

reset_table() {
  sql bench -e 'DROP TABLE IF EXISTS alarm'
  sql bench <sql/alarm.sql
  [[ -n ${1:-} ]] && sql bench -e "ALTER TABLE alarm ADD COLUMN $1"
  sql bench <<'SQL'
INSERT INTO alarm (alarm_seq, alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type,
  orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, object_type, location_info,
  province, alarm_status, specific_problem, specific_problem_id, add_info, clear_type, clear_time)
VALUES
 (1, 'ALM-0001', 'SZ_01', 1001, 'Link down', '2024-03-05 09:07:02', 'communication', 'critical',
  'P', 'SMF Shenzhen 01', 'SMF', 'port-1/1', 'uid-0001', 'port', 'rack 3, slot 1', 'Guangdong',
  1, 'loss of signal', 'SP-17', 'add info one', 0, NULL),
 (2, 'ALM-0002', 'SZ_01', 1002, 'CPU high', '2024-03-05 09:08:00', 'processing', 'major',
  'P', 'SMF Shenzhen 01', 'SMF', 'board-2', 'uid-0002', 'board', 'rack 3, slot 2', 'Guangdong',
  1, 'threshold crossed', 'SP-18', 'add info two', 1, '2024-03-05 10:00:00.250000'),
 (3, 'ALM-0003', 'SZ_01', 1003, 'Fan failure', '2024-03-05 09:09:30', 'equipment', 'minor',
  'V', 'SMF Shenzhen 01', 'SMF', 'fan-1', 'uid-0003', 'fan', 'rack 3', 'Guangdong',
  0, 'fan stopped', 'SP-19', 'add info three', 2, '2024-03-05 11:00:00');
SQL
  return 0
}

# load_elements N LIST: the table anew with N elements (NODE/E000001 ...), each with
# SMF/SZ_01's three templates; their names, one a line, in the file LIST.
load_elements() {
  reset_table
  sql bench -e "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, alarm_code, alarm_title,
    event_time, alarm_type, orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid,
    object_type, location_info, province, alarm_status, specific_problem, specific_problem_id,
    add_info, clear_type, clear_time)
    SELECT a.alarm_seq, a.alarm_id, CONCAT('E', LPAD(e.seq, 6, '0')), a.alarm_code, a.alarm_title,
      a.event_time, a.alarm_type, a.orig_severity, a.pv_flag, a.ne_name, 'NODE', a.object_name,
      a.object_uid, a.object_type, a.location_info, a.province, a.alarm_status,
      a.specific_problem, a.specific_problem_id, a.add_info, a.clear_type, a.clear_time
    FROM seq_1_to_$1 e JOIN alarm a ON a.ne_type = 'SMF' AND a.ne_id = 'SZ_01'"
  sql bench -e "DELETE FROM alarm WHERE ne_type = 'SMF'"
  seq -f 'NODE/E%06g' 1 "$1" >"$2"
}
