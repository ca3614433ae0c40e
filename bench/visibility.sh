#!/usr/bin/env bash
# What -progress and -metrics cost the replay: `client_robot -workers N -count M` (A)
# against the same run with `-progress 1 -metrics ADDR` while Prometheus (a sandbox of
# scripts/prometheus-sandbox.sh, running through all runs) scrapes /metrics every second
# (B), in interleaved runs A B A B ..., each against a freshly loaded table.
# Pairs alternate their order (A B, B A, ...) so that a drift of the machine weighs on
# both alike. Per run: copies per second (M over the wall time of the whole process),
# client CPU time per copy (user + system over M), and heap allocations per copy between
# two marks while it runs (the preloaded counter of bench/alloc_counter.cpp counts every
# allocation of the process: in B the scrapes' and progress lines' own too).
#
#   bench/visibility.sh        # PAIRS=10 COUNT=20000 WORKERS="1 4"
# Writes bench/results/visibility.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-10}
count=${COUNT:-20000}
workers_list=${WORKERS:-1 4}
build=build/release
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh bc time curl
cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot alloc_counter >/dev/null

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
export ROBOT_PROMETHEUS_DIR=$sandbox/prometheus
stop_all() {
  scripts/prometheus-sandbox.sh stop || true
  stop_bench_sandbox
}
trap stop_all EXIT
scripts/prometheus-sandbox.sh start
# shellcheck disable=SC1091
source "$ROBOT_PROMETHEUS_DIR/env"
target=$ROBOT_TEST_PROMETHEUS_TARGETS/bench.json
# scrape ADDRESS RUN: Prometheus scrapes ADDRESS, its samples labelled run=RUN; none: stop.
scrape() {
  if [[ $# -eq 0 ]]; then
    rm -f "$target"
    return
  fi
  printf '[{"targets": ["%s"], "labels": {"run": "%s"}}]\n' "$1" "$2" >"$target.part"
  mv "$target.part" "$target"
}
# How many scrapes of run RUN Prometheus stored.
scrapes_of() {
  curl -s "http://$ROBOT_TEST_PROMETHEUS_ADDRESS/api/v1/query" \
    --data-urlencode "query=count_over_time(up{run=\"$1\"}[1h])" |
    sed -n 's/.*"value":\[[^,]*,"\([0-9]*\)"\].*/\1/p'
}

copies() { sql bench -e 'SELECT COUNT(*) - 3 FROM alarm'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
runs_file=$sandbox/runs.tsv
: >"$runs_file"
printf '%-3s %-4s %-6s %10s %12s %12s %10s\n' N pair shown copies/s cpu_us/copy allocs/copy scrapes

# run_one N PAIR SHOWN: SHOWN is "plain" or "shown" (-progress 1, -metrics, scrapes).
run_one() {
  local n=$1 pair=$2 shown=$3 timing=$sandbox/time counts=$sandbox/allocs scrapes=0
  local args=(-workers "$n" -count "$count") address
  reset_table
  rm -f "$counts" "$timing"
  if [[ $shown == shown ]]; then
    address=127.0.0.1:$(scripts/free-port.sh)
    args+=(-progress 1 -metrics "$address")
    scrape "$address" "bench-$n-$pair"
  fi
  (cd "$sandbox" && exec env LD_PRELOAD="$root/$build/bench/liballoc_counter.so" \
    ALLOC_COUNTER_FILE="$counts" /usr/bin/time -f '%e %U %S' -o "$timing" \
    "$root/$build/client_robot" "${args[@]}" >/dev/null 2>"$sandbox/robot.err") &
  child=$!
  # Two marks a second and a half apart, once the connections are warm.
  sleep 1
  pkill -USR1 -P "$child" -x client_robot 2>/dev/null || true
  local mark0 mark1
  mark0=$(copies)
  sleep 1.5
  pkill -USR1 -P "$child" -x client_robot 2>/dev/null || true
  mark1=$(copies)
  wait "$child" || { echo "visibility: client_robot failed" >&2; cat "$sandbox/robot.err" >&2; exit 1; }
  child=
  if [[ $shown == shown ]]; then
    scrape
    scrapes=$(scrapes_of "bench-$n-$pair")
  fi
  local stored
  stored=$(copies)
  [[ $stored -eq $count ]] || { echo "visibility: stored $stored copies, not $count" >&2; exit 1; }
  local elapsed user system allocs=-
  read -r elapsed user system <"$timing"
  if [[ -f $counts && $(wc -l <"$counts") -ge 2 && $mark1 -gt $mark0 ]]; then
    allocs=$(awk -v n="$((mark1 - mark0))" 'NR == 1 {a = $1} NR == 2 {printf "%.4f", ($1 - a) / n}' "$counts")
  fi
  local rate cpu
  rate=$(echo "$count / $elapsed" | bc -l)
  cpu=$(echo "($user + $system) * 1000000 / $count" | bc -l)
  printf '%-3s %-4s %-6s %10.0f %12.1f %12s %10s\n' "$n" "$pair" "$shown" "$rate" "$cpu" "$allocs" "$scrapes"
  printf '%s\t%s\t%s\t%.1f\t%s\t%s\t%.2f\n' "$n" "$pair" "$shown" "$rate" "$allocs" "$scrapes" "$cpu" >>"$runs_file"
}

for n in $workers_list; do
  for pair in $(seq 1 "$pairs"); do
    if ((pair % 2)); then
      run_one "$n" "$pair" plain
      run_one "$n" "$pair" shown
    else
      run_one "$n" "$pair" shown
      run_one "$n" "$pair" plain
    fi
  done
done

# The cost itself, free of the insert's noise: CPU time of a nearly idle run (-rate 1)
# for IDLE_SECONDS, plain and shown (progress line and scrape every second).
idle_seconds=${IDLE_SECONDS:-30}
idle_cpu() {  # idle_cpu plain|shown: CPU seconds of the run
  local args=(-rate 1 -duration "${idle_seconds}s") address
  reset_table
  if [[ $1 == shown ]]; then
    address=127.0.0.1:$(scripts/free-port.sh)
    args+=(-progress 1 -metrics "$address")
    scrape "$address" idle
  fi
  (cd "$sandbox" && exec /usr/bin/time -f '%U %S' -o "$sandbox/idle" \
    "$root/$build/client_robot" "${args[@]}" >/dev/null 2>&1) &
  child=$!
  wait "$child"
  child=
  scrape
  awk '{printf "%.3f", $1 + $2}' "$sandbox/idle"
}
idle_plain=$(idle_cpu plain)
idle_shown=$(idle_cpu shown)
idle_line=$(awk -v a="$idle_plain" -v b="$idle_shown" -v s="$idle_seconds" 'BEGIN {
  printf "Idle run (-rate 1, %d s): CPU %.3f s plain, %.3f s shown: %.0f µs a second for the progress line and the scrape (%.3f %% of one core).", s, a, b, (b - a) / s * 1e6, (b - a) / s * 100 }')
echo "$idle_line"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

table=$(awk -F'\t' '
  function median(arr, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
    return n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
  }
  { if ($3 == "plain") { plain[$1, $2] = $4; pa[$1, ++npa[$1]] = $5; pc[$1, npa[$1]] = $7 } else { shown[$1, $2] = $4; sa[$1, ++nsa[$1]] = $5; sc[$1, nsa[$1]] = $7 }
    workers[$1] = 1; pairs[$1] = $2 > pairs[$1] ? $2 : pairs[$1] }
  END {
    printf "| N | plain copies/s | shown copies/s | ratio (>= 0.99) | pair ratios | plain CPU µs/copy | shown CPU µs/copy | plain allocations/copy | shown allocations/copy |\n|---|---|---|---|---|---|---|---|---|\n"
    for (n in workers) {
      list = ""
      for (p = 1; p <= pairs[n]; p++) { r1[p] = plain[n, p]; r2[p] = shown[n, p]; list = list sprintf("%s%.3f", p > 1 ? ", " : "", shown[n, p] / plain[n, p]) }
      for (i = 1; i <= npa[n]; i++) { x1[i] = pa[n, i]; c1[i] = pc[n, i] }
      for (i = 1; i <= nsa[n]; i++) { x2[i] = sa[n, i]; c2[i] = sc[n, i] }
      a = median(r1, pairs[n]); b = median(r2, pairs[n])
      printf "| %s | %.0f | %.0f | %.3f | %s | %.1f | %.1f | %.4f | %.4f |\n", n, a, b, b / a, list, median(c1, npa[n]), median(c2, nsa[n]), median(x1, npa[n]), median(x2, nsa[n])
    }
  }' "$runs_file")

{
  echo "# What -progress and -metrics cost"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, server $(sql -e 'SELECT VERSION()')."
  echo "M = $count copies per run, $pairs pairs per line (plain, shown; interleaved), medians shown;"
  echo "shown: -progress 1 -metrics 127.0.0.1:PORT, scraped by Prometheus every second (scrapes: those it stored)."
  echo "Load average (1, 5, 15 min) before: ${load_before}; after: ${load_after}."
  echo
  echo "$table"
  echo
  echo "$idle_line"
  echo
  echo "| N | pair | run | copies/s | CPU µs/copy | allocations/copy | scrapes |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s | %.0f | %s | %s | %s |\n", $1, $2, $3, $4, $7, $5, $6}' "$runs_file"
} >"$results/visibility.md"
echo
echo "$table"
echo "load average before: ${load_before}; after: ${load_after}"
echo "wrote $results/visibility.md"
