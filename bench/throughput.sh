#!/usr/bin/env bash
# Throughput of client_robot against a peer client on libmariadb, side by side.
#
# Builds the release preset, starts its own sandbox MariaDB (innodb_flush_log_at_trx_commit=2,
# no binary log), loads the alarm table with three templates, then runs client_robot (A)
# and the peer (B) in turn, A B A B ..., each against a freshly loaded table, and stops
# each with SIGTERM. For every run it reports: inserts per second (rows the table gained
# between two marks after the warm-up), client CPU time per insert (user + system, from
# /proc, and the user part alone), peak resident memory, and heap allocations per insert
# between the two marks (both programs carry a preloaded counter). The first client_robot
# run lasts 60 s and also reads resident memory at the 10 s and 60 s marks. At the end it
# prints the per-pair ratios client_robot/peer and the medians against the targets.
#
#   bench/throughput.sh            # PAIRS=5 DURATION=15 WARMUP=3 LONG_RUN=1 TLS=0 PLAIN_PEAK_KIB=
# Writes bench/results/throughput.md and bench/results/throughput.png. With TLS=1 both
# programs connect over TLS with the server's certificate checked in full
# (ROBOT_DB_SSL_MODE=VERIFY_IDENTITY against the sandbox's CA), and the results go to
# bench/results/throughput-tls.md and throughput-tls.png.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-5}
duration=${DURATION:-15}
warmup=${WARMUP:-3}
long_run=${LONG_RUN:-1}
tls=${TLS:-0}
build=build/release
results=bench/results
name=throughput
[[ $tls == 1 ]] && name=throughput-tls
mkdir -p "$results"

# gnuplot draws the chart; bc does the arithmetic.
scripts/install-deps.sh gnuplot-nox bc
cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot peer_client alloc_counter >/dev/null

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
if [[ $tls == 1 ]]; then
  export ROBOT_DB_SSL_MODE=VERIFY_IDENTITY ROBOT_DB_SSL_CA=$ROBOT_TEST_TLS_CA
fi

max_id() { sql bench -e 'SELECT COALESCE(MAX(id), 0) FROM alarm'; }
rows_between() { sql bench -e "SELECT COUNT(*) FROM alarm WHERE id > $1 AND id <= $2"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
user_ticks() { awk '{print $14}' "/proc/$1/stat"; }
status_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
ticks_per_second=$(getconf CLK_TCK)
now() { date +%s.%N; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

printf '%-5s %-12s %12s %14s %15s %12s %14s\n' run program inserts/s cpu_us/insert user_us/insert \
  peak_kib allocs/insert
runs_file=$sandbox/runs.tsv
: >"$runs_file"
rss_note=""
rss_growth=""

run_one() {  # run_one PAIR PROGRAM SECONDS
  local pair=$1 program=$2 seconds=$3 counts=$sandbox/allocs
  reset_table
  rm -f "$counts"
  # Both programs carry the allocation counter, which also answers SIGUSR1.
  local binary=$root/$build/client_robot
  [[ $program == peer ]] && binary=$root/$build/bench/peer_client
  (cd "$sandbox" && exec env LD_PRELOAD="$root/$build/bench/liballoc_counter.so" \
    ALLOC_COUNTER_FILE="$counts" "$binary" >/dev/null 2>"$sandbox/$program.err") &
  child=$!
  local start_time
  start_time=$(now)
  sleep "$warmup"
  local id0 t0 cpu0 user0 id1 t1 cpu1 user1 gained rss10="" rss60=""
  id0=$(max_id); cpu0=$(cpu_ticks "$child"); user0=$(user_ticks "$child"); t0=$(now)
  kill -USR1 "$child"
  if [[ $seconds -ge 60 ]]; then
    sleep "$(echo "$start_time + 10 - $(now)" | bc -l | sed 's/^-.*/0/')"
    rss10=$(status_kib "$child" VmRSS)
    sleep "$(echo "$start_time + 60 - $(now)" | bc -l | sed 's/^-.*/0/')"
    rss60=$(status_kib "$child" VmRSS)
  else
    sleep "$seconds"
  fi
  kill -USR1 "$child"
  cpu1=$(cpu_ticks "$child"); user1=$(user_ticks "$child"); t1=$(now); id1=$(max_id)
  local peak
  peak=$(status_kib "$child" VmHWM)
  kill -TERM "$child"
  wait "$child" 2>/dev/null || true
  child=
  # Only the rows inserted between the two marks count.
  gained=$(rows_between "$id0" "$id1")
  if [[ $gained -eq 0 ]]; then
    echo "throughput: $program inserted nothing; its standard error:" >&2
    cat "$sandbox/$program.err" >&2
    exit 1
  fi
  local rate cpu user allocs="-"
  rate=$(echo "$gained / ($t1 - $t0)" | bc -l)
  cpu=$(echo "($cpu1 - $cpu0) * 1000000 / $ticks_per_second / $gained" | bc -l)
  user=$(echo "($user1 - $user0) * 1000000 / $ticks_per_second / $gained" | bc -l)
  if [[ -f $counts ]] && [[ $(wc -l <"$counts") -ge 2 ]]; then
    allocs=$(awk -v n="$gained" 'NR == 1 {a = $1} NR == 2 {printf "%.3f", ($1 - a) / n}' "$counts")
  fi
  printf '%-5s %-12s %12.0f %14.2f %15.2f %12s %14s\n' "$pair" "$program" "$rate" "$cpu" "$user" \
    "$peak" "$allocs"
  printf '%s\t%s\t%.1f\t%.3f\t%s\t%s\t%.3f\n' "$pair" "$program" "$rate" "$cpu" "$peak" "$allocs" \
    "$user" >>"$runs_file"
  if [[ -n $rss10 ]]; then
    rss_note="client_robot resident memory: ${rss10} KiB at 10 s, ${rss60} KiB at 60 s"
    rss_growth=$((rss60 - rss10))
  fi
}

for pair in $(seq 1 "$pairs"); do
  seconds=$duration
  [[ $pair -eq 1 && $long_run -eq 1 ]] && seconds=60
  run_one "$pair" client_robot "$seconds"
  run_one "$pair" peer "$duration"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Per pair: both rates and CPU costs and their ratios client_robot/peer.
pair_table=$(awk -F'\t' '
  $2 == "client_robot" { ar[$1] = $3; ac[$1] = $4 }
  $2 == "peer" { br[$1] = $3; bc[$1] = $4 }
  END {
    printf "| pair | client_robot inserts/s | peer inserts/s | rate ratio | client_robot CPU µs/insert | peer CPU µs/insert | CPU ratio |\n"
    printf "|---|---|---|---|---|---|---|\n"
    for (p = 1; p in ar; p++)
      printf "| %d | %.0f | %.0f | %.3f | %.2f | %.2f | %.3f |\n", p, ar[p], br[p], ar[p] / br[p], ac[p], bc[p], ac[p] / bc[p]
  }' "$runs_file")

# Targets: over TLS the CPU cost only has to match the peer's, and peak resident memory
# may exceed the plain run's (PLAIN_PEAK_KIB, when given) by 2 MiB.
cpu_target=0.8
rss_target=8192
if [[ $tls == 1 ]]; then
  cpu_target=1.0
  rss_target=$(( ${PLAIN_PEAK_KIB:-6144} + 2048 ))
fi
summary=$(awk -F'\t' -v growth="$rss_growth" -v cpu_target="$cpu_target" -v rss_target="$rss_target" '
  function median(arr, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
    return n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
  }
  function verdict(ok) { return ok ? "met" : "MISSED" }
  $2 == "client_robot" { ar[$1] = $3; ac[$1] = $4; am[++na] = $5; if ($6 != "-") aa[++nx] = $6 }
  $2 == "peer" { br[$1] = $3; bc[$1] = $4; bm[++nb] = $5; if ($6 != "-") ba[++ny] = $6 }
  END {
    for (p in ar) { n++; rr[n] = ar[p] / br[p]; cr[n] = ac[p] / bc[p]; r1[n] = ar[p]; r2[n] = br[p]; c1[n] = ac[p]; c2[n] = bc[p] }
    rate = median(rr, n); cpu = median(cr, n); peak = median(am, na)
    printf "| measure | client_robot | peer | client_robot/peer | target | verdict |\n|---|---|---|---|---|---|\n"
    printf "| inserts per second (median) | %.0f | %.0f | %.3f | ratio >= 1.0 | %s |\n", median(r1, n), median(r2, n), rate, verdict(rate >= 1.0)
    printf "| CPU µs per insert (median) | %.2f | %.2f | %.3f | ratio <= %s | %s |\n", median(c1, n), median(c2, n), cpu, cpu_target, verdict(cpu <= cpu_target)
    if (nx) {
      allocs = median(aa, nx)
      printf "| heap allocations per insert (median) | %.3f | %s | | <= 1 | %s |\n", allocs, ny ? sprintf("%.3f", median(ba, ny)) : "-", verdict(allocs <= 1)
    }
    printf "| peak resident KiB (median) | %d | %d | | <= %d | %s |\n", peak, median(bm, nb), rss_target, verdict(peak <= rss_target)
    if (growth != "") printf "| resident growth 10 s to 60 s, KiB | %d | | | 0 | %s |\n", growth, verdict(growth <= 0)
  }' "$runs_file")

{
  echo "# Throughput: client_robot against a libmariadb peer$([[ $tls == 1 ]] && echo ', over TLS')"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, server $(sql -e 'SELECT VERSION()')."
  echo "$pairs pairs, ${duration} s per run after ${warmup} s warm-up; innodb_flush_log_at_trx_commit=2, no binary log."
  echo "Load average (1, 5, 15 min) before: ${load_before}; after: ${load_after}."
  echo
  echo "$summary"
  echo
  [[ -n $rss_note ]] && { echo "$rss_note."; echo; }
  echo "$pair_table"
  echo
  echo "| pair | program | inserts/s | CPU µs/insert | of it user µs | peak KiB | allocations/insert |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %.0f | %.2f | %.2f | %s | %s |\n", $1, $2, $3, $4, $7, $5, $6}' "$runs_file"
} >"$results/$name.md"

echo
echo "$pair_table"
echo
echo "$summary"
[[ -n $rss_note ]] && echo "$rss_note"
echo "load average before: ${load_before}; after: ${load_after}"

if command -v gnuplot >/dev/null; then
  awk -F'\t' '$2 == "client_robot" {print $1, $3, $4}' "$runs_file" >"$sandbox/a.dat"
  awk -F'\t' '$2 == "peer" {print $1, $3, $4}' "$runs_file" >"$sandbox/b.dat"
  gnuplot <<PLOT
set terminal pngcairo size 1100,450 noenhanced
set output "$results/$name.png"
set multiplot layout 1,2 title "client_robot against the libmariadb peer, pair by pair (A B A B ...)"
set xlabel "pair"
set yrange [0:*]
set xtics 1
set grid
set key bottom right
set title "Inserts per second (higher is better)"
set ylabel "inserts/s"
plot "$sandbox/a.dat" using 1:2 with linespoints lw 2 title "client_robot", \\
     "$sandbox/b.dat" using 1:2 with linespoints lw 2 title "peer (libmariadb)"
set title "Client CPU time per insert (lower is better)"
set ylabel "CPU µs/insert (user + system)"
plot "$sandbox/a.dat" using 1:3 with linespoints lw 2 title "client_robot", \\
     "$sandbox/b.dat" using 1:3 with linespoints lw 2 title "peer (libmariadb)"
unset multiplot
PLOT
  echo "wrote $results/$name.md and $results/$name.png"
else
  echo "wrote $results/$name.md"
fi
