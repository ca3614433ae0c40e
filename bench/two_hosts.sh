#!/usr/bin/env bash
# Feeding one database from two hosts, on one machine: two client_robot processes, each
# with its own two elements and -workers 4 (A: SMF/SZ_01, SMF/SZ_02; B: AMF/AZ_01,
# AMF/AZ_02), side by side ("two"), against one process with all four elements and
# -workers 8 ("one"), in interleaved pairs (two one, one two, ...), each against a freshly
# loaded table of the benchmarks' own MariaDB. The rate is what the table gains between
# two marks WINDOW seconds apart, once the connections are warm.
#
# Then what the collision watch costs and how soon it finds another writer:
# - its read (what the table holds of an element above a bound), timed on the table the
#   last run filled, with the bound as a run sets it (two seconds of the element's
#   numbers below its highest); a run makes one such read per element per second, so its
#   cost per copy is elements x read time / copies per second of the process;
# - TRIALS times: a run on SMF/SZ_01 with -workers 4, then a process of the plain command
#   line on the same element; the time from the plain process's start to the run's end
#   (status 5), and the numbers stored twice meanwhile.
#
#   bench/two_hosts.sh        # PAIRS=3 WINDOW=5 TRIALS=3
# Writes bench/results/two_hosts.md. The figures come from whatever machine runs it,
# with the server, both processes and this script on it together.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-3}
window=${WINDOW:-5}
trials=${TRIALS:-3}
build=build/release
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh bc
cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot >/dev/null

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
robot=$root/$build/client_robot
set_a=(-element SMF/SZ_01 -element SMF/SZ_02)
set_b=(-element AMF/AZ_01 -element AMF/AZ_02)
pids=()
stop_children() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_children; stop_bench_sandbox' EXIT

# The table anew: the three templates of SMF/SZ_01 copied to the other three elements.
load_table() {
  reset_table
  local type id
  for element in SMF/SZ_02 AMF/AZ_01 AMF/AZ_02; do
    type=${element%%/*} id=${element#*/}
    sql bench -e "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, alarm_code, alarm_title,
      event_time, alarm_type, orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid,
      object_type, location_info, province, alarm_status, specific_problem, specific_problem_id,
      add_info, clear_type, clear_time)
      SELECT alarm_seq, alarm_id, '$id', alarm_code, alarm_title, event_time, alarm_type,
        orig_severity, pv_flag, ne_name, '$type', object_name, object_uid, object_type,
        location_info, province, alarm_status, specific_problem, specific_problem_id, add_info,
        clear_type, clear_time FROM alarm WHERE ne_type = 'SMF' AND ne_id = 'SZ_01'"
  done
}
copies() { sql bench -e 'SELECT COUNT(*) - 12 FROM alarm'; }

runs_file=$sandbox/runs.tsv
: >"$runs_file"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
duration=$((window + 4))

# run_one PAIR two|one: the copies per second the table gained over the window.
run_one() {
  local pair=$1 shape=$2 mark0 mark1 rate pid status=0
  load_table
  if [[ $shape == two ]]; then
    (cd "$sandbox" && exec "$robot" "${set_a[@]}" -workers 4 -duration "${duration}s" \
      >/dev/null 2>"$sandbox/a.err") &
    pids+=($!)
    (cd "$sandbox" && exec "$robot" "${set_b[@]}" -workers 4 -duration "${duration}s" \
      >/dev/null 2>"$sandbox/b.err") &
    pids+=($!)
  else
    (cd "$sandbox" && exec "$robot" "${set_a[@]}" "${set_b[@]}" -workers 8 \
      -duration "${duration}s" >/dev/null 2>"$sandbox/a.err") &
    pids+=($!)
  fi
  sleep 2
  mark0=$(copies)
  sleep "$window"
  mark1=$(copies)
  for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
  pids=()
  if ((status != 0)); then
    echo "two_hosts: a run ended with status $status" >&2
    cat "$sandbox"/*.err >&2
    exit 1
  fi
  rate=$(echo "($mark1 - $mark0) / $window" | bc -l)
  printf '%-4s %-4s %10.0f\n' "$pair" "$shape" "$rate"
  printf '%s\t%s\t%.1f\n' "$pair" "$shape" "$rate" >>"$runs_file"
}

printf '%-4s %-4s %10s\n' pair run copies/s
for pair in $(seq 1 "$pairs"); do
  if ((pair % 2)); then
    run_one "$pair" two
    run_one "$pair" one
  else
    run_one "$pair" one
    run_one "$pair" two
  fi
done

# The watch's read on the last run's table, 200 times on one connection.
element_rate=$(awk -F'\t' '$2 == "two" {s += $3; n++} END {printf "%.0f", s / n / 4}' "$runs_file")
highest=$(sql bench -e "SELECT MAX(alarm_seq) FROM alarm WHERE ne_type = 'SMF' AND ne_id = 'SZ_01'")
above=$((highest - 2 * element_rate))
reads=200
read_sql=$sandbox/reads.sql
: >"$read_sql"
for _ in $(seq 1 "$reads"); do
  echo "SELECT COUNT(*), COUNT(DISTINCT alarm_seq), MAX(alarm_seq) FROM \`alarm\` WHERE ne_type = 'SMF' and ne_id = 'SZ_01' and alarm_seq > $above;" >>"$read_sql"
done
read_start=$(date +%s.%N)
sql bench <"$read_sql" >/dev/null
read_end=$(date +%s.%N)
read_us=$(echo "($read_end - $read_start) * 1000000 / $reads" | bc -l)

# How soon a plain process on a run's element is found.
trials_file=$sandbox/trials.tsv
: >"$trials_file"
for trial in $(seq 1 "$trials"); do
  load_table
  (cd "$sandbox" && exec "$robot" -element SMF/SZ_01 -workers 4 -duration 60s \
    >/dev/null 2>"$sandbox/run.err") &
  run_pid=$!
  pids+=("$run_pid")
  sleep 2
  started=$(date +%s.%N)
  (cd "$sandbox" && exec "$robot" >/dev/null 2>"$sandbox/plain.err") &
  pids+=($!)
  status=0
  wait "$run_pid" || status=$?
  ended=$(date +%s.%N)
  stop_children
  twice=$(sql bench -e "SELECT COUNT(*) - COUNT(DISTINCT alarm_seq) FROM alarm
    WHERE ne_type = 'SMF' AND ne_id = 'SZ_01' AND alarm_seq > 3")
  found=$(echo "$ended - $started" | bc -l)
  printf 'trial %s: status %s, found and ended %.2f s after the plain start, %s numbers stored twice\n' \
    "$trial" "$status" "$found" "$twice"
  printf '%s\t%s\t%.2f\t%s\n' "$trial" "$status" "$found" "$twice" >>"$trials_file"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

summary=$(awk -F'\t' -v read_us="$read_us" '
  function median(arr, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
    return n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
  }
  { if ($2 == "two") two[++nt] = $3; else one[++no] = $3 }
  END {
    a = median(two, nt); b = median(one, no)
    printf "| run | copies/s (median) |\n|---|---|\n"
    printf "| two processes, -workers 4 each, two elements each | %.0f |\n", a
    printf "| one process, -workers 8, all four elements | %.0f |\n", b
    printf "\nTwo processes against one: %.3f. ", a / b
    printf "The watch read: %.0f µs (the mariadb client on one connection, round trip included); ", read_us
    printf "a process of the two makes 2 a second, %.2f µs per copy at its %.0f copies/s.\n", 2 * read_us / (a / 2), a / 2
  }' "$runs_file")

{
  echo "# Two processes feeding one database"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, server $(sql -e 'SELECT VERSION()'), one shared machine"
  echo "(the server, the processes and this script together; other work may run beside it)."
  echo "$pairs pairs (two, one; interleaved), rate over ${window} s once warm."
  echo "Load average (1, 5, 15 min) before: ${load_before}; after: ${load_after}."
  echo
  echo "$summary"
  echo
  echo "| pair | run | copies/s |"
  echo "|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %.0f |\n", $1, $2, $3}' "$runs_file"
  echo
  echo "A plain process on the element of a run with -workers 4, started 2 s into the run:"
  echo
  echo "| trial | run's status | found and ended after | numbers stored twice |"
  echo "|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s s | %s |\n", $1, $2, $3, $4}' "$trials_file"
} >"$results/two_hosts.md"
echo
echo "$summary"
echo "wrote $results/two_hosts.md"
