#!/usr/bin/env bash
# Where the database stops keeping up: client_robot ramps the rate from FROM to TO copies a
# second over RAMP_SECONDS with -workers WORKERS against the benchmarks' sandbox MariaDB, as
# STAGES stages of equal length that together make one straight ramp (so that each stage's
# achieved rate can be set against its target). From the JSON summary: each stage's target
# and achieved rate (within 1 % while the server keeps up, that is in the stages that end
# before the breaking point), its slots let go and latency from schedule, and the breaking
# point; from the table, the copies stored (a DATETIME(6) column the server fills) in each
# second around the breaking point against the slots due in it.
#
# Then the cost per copy of what stages add, in one micro-benchmark program with the pairs
# interleaved at random: a slot of the schedule with stages against one of a constant rate,
# and the recording of a copy with the latency from schedule, its stage and its second
# against the plain paced recording; heap allocations per copy.
#
#   bench/ramp.sh     # WORKERS=16 FROM=100 TO=20000 RAMP_SECONDS=120 STAGES=24 REPETITIONS=9
# Writes bench/results/ramp.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
workers=${WORKERS:-16}
from=${FROM:-100}
to=${TO:-20000}
seconds=${RAMP_SECONDS:-120}
stage_count=${STAGES:-24}
repetitions=${REPETITIONS:-9}
build=build/release
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh jq bc
cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot client_robot_bench >/dev/null

# The stages: STAGES equal parts of the straight ramp from FROM to TO.
stages=
for ((i = 1; i <= stage_count; i++)); do
  rate=$(printf '%.2f' "$(echo "$from + ($to - $from) * $i / $stage_count" | bc -l)" | sed 's/\.\?0*$//')
  part=$(echo "$seconds * 1000 / $stage_count" | bc)
  stages+="${stages:+,}${part}ms:$rate"
done

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
reset_table 'stored_at DATETIME(6) NOT NULL DEFAULT NOW(6)'
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
summary=$sandbox/ramp.json
status=0
(cd "$sandbox" && exec "$root/$build/client_robot" -workers "$workers" -rate "$from" \
  -stages "$stages" -progress 10 -summary-json "$summary" >/dev/null 2>"$sandbox/ramp.err") &
child=$!
wait "$child" || status=$?
child=
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
[[ -s $summary ]] || { cat "$sandbox/ramp.err" >&2; exit 1; }

stored=$(sql bench -e 'SELECT COUNT(*) FROM alarm WHERE alarm_seq > 3')
inserted=$(jq '.inserted' "$summary")
breaking=$(jq '.breaking_point' "$summary")
server=$(sql -e 'SELECT VERSION()')

# The copies stored in each second from the first copy on (the server's clock), beside
# the slots due in it and the copies the program counted in it.
per_second=$sandbox/per_second.tsv
sql bench -e "SELECT FLOOR(TIMESTAMPDIFF(MICROSECOND, (SELECT MIN(stored_at) FROM alarm WHERE
  alarm_seq > 3), stored_at) / 1000000) AS s, COUNT(*) FROM alarm WHERE alarm_seq > 3 GROUP BY s
  ORDER BY s" >"$per_second"

bench_json=$sandbox/micro.json
"$build/bench/client_robot_bench" --benchmark_filter='TakeSlot|RecordPacedCopy|RecordStagedCopy' \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$bench_json" 2>/dev/null

{
  echo "# Ramp: where the database stops keeping up"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, server $server."
  echo "\`client_robot -workers $workers -rate $from -stages $stages\` (a straight ramp from $from to"
  echo "$to copies a second over $seconds s in $stage_count stages), exit status $status, three templates."
  echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after."
  echo
  echo "Copies stored in the table: $stored; inserted by the JSON summary: $inserted;" \
    "slots due: $(jq '.slots_due' "$summary"), let go: $(jq '.slots_let_go' "$summary")."
  if [[ $breaking == null ]]; then
    echo "Breaking point: none, kept up to the end of the stages."
  else
    jq -r '.breaking_point | "Breaking point: second \(.second) of the copies, target \(.target_rate * 10 | round / 10) copies/s: \(.inserted) of \(.slots_due) slots due in it inserted, \(.let_go) let go."' "$summary"
  fi
  echo
  echo "| stage | target copies/s | achieved copies/s | achieved - target | within 1 % | before the breaking point | inserted | failed | let go | from schedule p50 ms | p99 ms | max ms |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  jq -r --argjson point "${breaking}" '
    .stages | to_entries[] | .key as $i | .value as $s |
    (($s.achieved_rate - $s.target_rate) / $s.target_rate * 100) as $d |
    (if $point == null then true else ($s.start_seconds + $s.duration_seconds) <= $point.second end) as $kept |
    "| \($i + 1) (\($s.from_rate | round) to \($s.to_rate | round)) | \($s.target_rate * 10 | round / 10) | \($s.achieved_rate * 10 | round / 10) | \($d * 100 | round / 100) % | \(if ($d | fabs) <= 1 then "yes" else "no" end) | \(if $kept then "yes" else "no" end) | \($s.inserted) | \($s.failed) | \($s.let_go) | \($s.latency_from_schedule_seconds.p50 * 1e5 | round / 100) | \($s.latency_from_schedule_seconds.p99 * 1e5 | round / 100) | \($s.latency_from_schedule_seconds.max * 1e5 | round / 100) |"' \
    "$summary"
  echo
  if [[ $breaking != null ]]; then
    point=$(jq '.breaking_point.second' "$summary")
    echo "Around the breaking point, the copies the server stored in each second (its clock, from the"
    echo "first copy's time) beside the target rate at the second's middle:"
    echo
    echo "| second | target copies/s | stored |"
    echo "|---|---|---|"
    awk -v p="$point" -v from="$from" -v to="$to" -v total="$seconds" \
      '$1 >= p - 5 && $1 <= p + 5 { printf "| %d | %.0f | %d |\n", $1, from + (to - from) * ($1 + 0.5) / total, $2 }' \
      "$per_second"
    echo
  fi
  echo "Cost per copy (Google Benchmark, $repetitions repetitions of each, interleaved at random; medians):"
  echo
  echo "| benchmark | threads | ns per copy (median) | allocations per copy |"
  echo "|---|---|---|---|"
  jq -r '.benchmarks[] | select(.aggregate_name == "median") |
    "| \(.run_name | sub("/.*"; "")) | \(.threads) | \(.real_time * 10 | round / 10) | \(.allocs_per_copy // 0) |"' \
    "$bench_json"
} >"$results/ramp.md"
cat "$results/ramp.md"
