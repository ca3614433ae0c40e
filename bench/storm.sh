#!/usr/bin/env bash
# Alarm storm and pacing of client_robot's replay options.
#
# Storm: copies per second of `client_robot -workers N -count M` (with and without
# -prepare-once) against sysbench (Debian's package) running bench/alarm_storm.lua, the
# same single-row insert transaction on the same table (without RETURNING: see the
# script) with N threads (preparing once per thread, or for every copy), for N = 1, 4, 16,
# in pairs of runs A B, B A, A B, ..., each against a freshly loaded table. Per run: copies per second (M over the wall time of the
# whole process), client CPU µs per copy (user + system over M), the server's CPU µs per
# copy over the same time (the two share the machine's cores), peak resident memory, and
# for client_robot heap allocations per copy between two marks while it runs.
#
# Pacing: `client_robot -rate R -duration D` for R = 100 and 1000: the achieved rate
# (rows over D), the start delay of each copy behind its schedule as the program's summary
# gives it, and as the server sees it (its row's insert time, from a DATETIME(6) column
# the server fills, against the first copy's time + k/R: an upper bound). Beside each
# run, bench/wake_up_floor waits for the same deadlines with nothing else to do: how late
# the machine itself wakes a waiting thread in those seconds, the floor of the start delay.
#
# A line's rate ratio is given two ways: of the medians of each program's runs, and as the
# median of its pairs' ratios (a pair's two runs follow each other, so its ratio is the one
# least moved by the machine's drift; the median, because one pair caught in a burst of the
# machine's other work can be off by 20 %).
#
#   bench/storm.sh        # PAIRS=6 COUNT=20000 THREADS="1 4 16" PACING_SECONDS=60 RATES="100 1000"
# Writes bench/results/storm.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-6}
count=${COUNT:-20000}
threads_list=${THREADS:-1 4 16}
pacing_seconds=${PACING_SECONDS:-60}
rates=${RATES:-100 1000}
build=build/release
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh sysbench bc time
cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot alloc_counter wake_up_floor >/dev/null

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
# sysbench reads its password from its command line; the sandbox's is a throwaway one,
# given in a file of mode 0600 that only this run reads.
sysbench_args=(--db-driver=mysql --mysql-host="$ROBOT_DB_HOST" --mysql-port="$ROBOT_DB_PORT"
  --mysql-user="$ROBOT_DB_USER" --mysql-db=bench --mysql-ssl=off)

copies() { sql bench -e 'SELECT COUNT(*) - 3 FROM alarm'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
runs_file=$sandbox/runs.tsv
: >"$runs_file"
printf '%-3s %-4s %-10s %-13s %10s %12s %12s %10s %12s\n' N pair mode program copies/s cpu_us/copy \
  server_us peak_kib allocs/copy
server_pid=$(<"$sandbox/mariadbd.pid")
# The server's CPU time so far (user + system), in clock ticks.
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

# run_one N PAIR MODE PROGRAM: MODE is "once" or "each".
run_one() {
  local n=$1 pair=$2 mode=$3 program=$4 timing=$sandbox/time counts=$sandbox/allocs
  local mark0=0 mark1=0
  reset_table
  rm -f "$counts" "$timing"
  local ticks0
  ticks0=$(server_ticks)
  if [[ $program == client_robot ]]; then
    local args=(-workers "$n" -count "$count")
    [[ $mode == once ]] && args+=(-prepare-once)
    (cd "$sandbox" && exec env LD_PRELOAD="$root/$build/bench/liballoc_counter.so" \
      ALLOC_COUNTER_FILE="$counts" /usr/bin/time -f '%e %U %S %M' -o "$timing" \
      "$root/$build/client_robot" "${args[@]}" >/dev/null 2>"$sandbox/robot.err") &
    child=$!
    # Marks for the allocation count, once the connections are warm; the copies stored
    # at each mark are read right after it.
    sleep 0.5
    pkill -USR1 -P "$child" -x client_robot 2>/dev/null || true
    mark0=$(copies)
    sleep 1
    pkill -USR1 -P "$child" -x client_robot 2>/dev/null || true
    mark1=$(copies)
  else
    local each=off
    [[ $mode == each ]] && each=on
    (cd "$sandbox" && exec /usr/bin/time -f '%e %U %S %M' -o "$timing" \
      sysbench "$root/bench/alarm_storm.lua" "${sysbench_args[@]}" \
      --mysql-password="$(cat "$ROBOT_DB_PASSWORD_FILE")" --threads="$n" --events="$count" \
      --time=0 --prepare-each="$each" run >"$sandbox/sysbench.out" 2>&1) &
    child=$!
  fi
  wait "$child" || { echo "storm: $program failed" >&2; cat "$sandbox"/*.err "$sandbox"/*.out >&2 || true; exit 1; }
  child=
  local ticks1
  ticks1=$(server_ticks)
  local stored
  stored=$(copies)
  if [[ $stored -ne $count ]]; then
    echo "storm: $program stored $stored copies, not $count" >&2
    exit 1
  fi
  local elapsed user system peak allocs="-"
  read -r elapsed user system peak <"$timing"
  if [[ $program == client_robot && -f $counts && $(wc -l <"$counts") -ge 2 &&
        $mark1 -gt $mark0 ]]; then
    allocs=$(awk -v n="$((mark1 - mark0))" 'NR == 1 {a = $1} NR == 2 {printf "%.4f", ($1 - a) / n}' "$counts")
  fi
  local rate cpu server
  rate=$(echo "$count / $elapsed" | bc -l)
  cpu=$(echo "($user + $system) * 1000000 / $count" | bc -l)
  server=$(echo "($ticks1 - $ticks0) * 1000000 / $(getconf CLK_TCK) / $count" | bc -l)
  printf '%-3s %-4s %-10s %-13s %10.0f %12.1f %12.1f %10s %12s\n' "$n" "$pair" "$mode" "$program" \
    "$rate" "$cpu" "$server" "$peak" "$allocs"
  printf '%s\t%s\t%s\t%s\t%.1f\t%.2f\t%s\t%s\t%.1f\n' "$n" "$pair" "$mode" "$program" "$rate" \
    "$cpu" "$peak" "$allocs" "$server" >>"$runs_file"
}

# One run of each, not counted, warms the server, the page cache and the CPU frequency.
run_one 4 warm once client_robot
run_one 4 warm once sysbench
: >"$runs_file"
# A pair's order alternates (A B, B A, ...), so that neither program always runs first on a
# machine that is drifting.
for n in $threads_list; do
  for mode in once each; do
    for pair in $(seq 1 "$pairs"); do
      if ((pair % 2)); then
        run_one "$n" "$pair" "$mode" client_robot
        run_one "$n" "$pair" "$mode" sysbench
      else
        run_one "$n" "$pair" "$mode" sysbench
        run_one "$n" "$pair" "$mode" client_robot
      fi
    done
  done
done
load_mid=$(cut -d' ' -f1-3 /proc/loadavg)

# Pacing: one worker, the server's own insert time of every copy.
# delays PREFIX FILE: "X Y Z" from the line "PREFIXp50 X ms, p99 Y ms, max Z ms" of FILE, as
# the program's summary and bench/wake_up_floor write it.
delays() {
  sed -n "s/^$1p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms\$/\1 \2 \3/p" "$2"
}
pacing_file=$sandbox/pacing.tsv
: >"$pacing_file"
for rate in $rates; do
  reset_table 'inserted DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)'
  # Beside it, over the same seconds: how late the machine wakes a thread that only waits.
  "$root/$build/bench/wake_up_floor" "$rate" "$pacing_seconds" >"$sandbox/floor" &
  floor=$!
  (cd "$sandbox" && exec "$root/$build/client_robot" -rate "$rate" -duration "${pacing_seconds}s" \
    >/dev/null 2>"$sandbox/pacing.err") &
  child=$!
  wait "$child" || { echo "storm: the paced run failed" >&2; cat "$sandbox/pacing.err" >&2; exit 1; }
  child=
  wait "$floor"
  read -r floor50 floor99 floormax < <(delays '' "$sandbox/floor")
  sql bench -e "SELECT alarm_seq, UNIX_TIMESTAMP(inserted) FROM alarm WHERE alarm_seq > 3
    ORDER BY alarm_seq" >"$sandbox/times"
  # Delay of copy k behind the first copy's time + k/R, in milliseconds, sorted.
  awk -v rate="$rate" 'NR == 1 { first = $1; t0 = $2 }
    { d = ($2 - t0 - ($1 - first) / rate) * 1000; printf "%.3f\n", d < 0 ? 0 : d }' \
    "$sandbox/times" | sort -n >"$sandbox/delays"
  n=$(wc -l <"$sandbox/delays")
  pick() { sed -n "$(( $(echo "$n * $1 / 1" | bc) + 1 ))p" "$sandbox/delays"; }
  read -r own50 own99 ownmax < <(delays '  behind schedule: ' "$sandbox/pacing.err")
  let_go=$(sed -n 's/^  slots let go: //p' "$sandbox/pacing.err")
  printf '%s\t%d\t%.2f\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rate" "$n" "$(echo "$n / $pacing_seconds" | bc -l)" \
    "$(pick 0.50)" "$(pick 0.99)" "$(tail -1 "$sandbox/delays")" "$own50" "$own99" "$ownmax" "$let_go" "$floor50" "$floor99" "$floormax" >>"$pacing_file"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

storm_table=$(awk -F'\t' '
  function median(arr, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (arr[j] < arr[i]) { t = arr[i]; arr[i] = arr[j]; arr[j] = t }
    return n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
  }
  { key = $1 "\t" $3; keys[key] = 1
    if ($4 == "client_robot") pa[key, $2] = $5; else pb[key, $2] = $5
    if (!((key, $2) in seen)) { seen[key, $2] = 1; plist[key, ++np[key]] = $2 }
    if ($4 == "client_robot") { ar[key, ++na[key]] = $5; ac[key, na[key]] = $6; am[key, na[key]] = $7; as[key, na[key]] = $9; if ($8 != "-") aa[key, ++nx[key]] = $8 }
    else { br[key, ++nb[key]] = $5; bc[key, nb[key]] = $6; bm[key, nb[key]] = $7; bs[key, nb[key]] = $9 } }
  END {
    printf "| N | insert | client_robot copies/s | sysbench copies/s | rate ratio of the medians (>= 1.0) | pair ratios | median pair ratio (>= 1.0) | client_robot CPU µs/copy | sysbench CPU µs/copy | client_robot peak KiB (<= %s) | sysbench peak KiB | client_robot allocations/copy | server CPU µs/copy, client_robot | server CPU µs/copy, sysbench |\n", "8192 + 256 N"
    printf "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
    split("1 4 16", order, " ")
    for (o = 1; o <= 3; o++) for (m = 1; m <= 2; m++) {
      mode = m == 1 ? "once" : "each"; key = order[o] "\t" mode
      if (!(key in keys)) continue
      delete r1; delete r2; delete c1; delete c2; delete m1; delete m2; delete x1; delete s1; delete s2; delete p1
      for (i = 1; i <= na[key]; i++) { r1[i] = ar[key, i]; c1[i] = ac[key, i]; m1[i] = am[key, i]; s1[i] = as[key, i] }
      for (i = 1; i <= nb[key]; i++) { r2[i] = br[key, i]; c2[i] = bc[key, i]; m2[i] = bm[key, i]; s2[i] = bs[key, i] }
      for (i = 1; i <= nx[key]; i++) x1[i] = aa[key, i]
      pairs = ""; n1 = 0
      for (i = 1; i <= np[key]; i++) {
        p = plist[key, i]
        if (!((key, p) in pa) || !((key, p) in pb)) continue
        p1[++n1] = pa[key, p] / pb[key, p]; pairs = pairs (n1 > 1 ? ", " : "") sprintf("%.2f", p1[n1])
      }
      ra = median(r1, na[key]); rb = median(r2, nb[key])
      printf "| %s | %s | %.0f | %.0f | %.3f | %s | %.3f | %.1f | %.1f | %d | %d | %s | %.1f | %.1f |\n", order[o],
        mode == "once" ? "prepared once" : "prepared per copy", ra, rb, ra / rb, pairs, median(p1, n1),
        median(c1, na[key]), median(c2, nb[key]), median(m1, na[key]), median(m2, nb[key]),
        nx[key] ? sprintf("%.4f", median(x1, nx[key])) : "-", median(s1, na[key]), median(s2, nb[key])
    }
  }' "$runs_file")

pacing_table=$(awk -F'\t' '
  BEGIN { printf "| -rate | copies | achieved rate | within 1 %% | slots let go | start delay p50 ms | start delay p99 ms (<= 2) | start delay max ms | server-side p99 ms (upper bound) | wake-up lateness p50 / p99 / max ms (the floor) |\n|---|---|---|---|---|---|---|---|---|---|\n" }
  { off = ($3 - $1) / $1 * 100; printf "| %s | %d | %.2f/s | %s (%+.2f %%) | %s | %s | %s | %s | %.3f | %s / %s / %s |\n", $1, $2, $3, (off <= 1 && off >= -1) ? "yes" : "NO", off, $10, $7, $8, $9, $5, $11, $12, $13 }' "$pacing_file")

{
  echo "# Alarm storm and pacing"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, server $(sql -e 'SELECT VERSION()'), sysbench $(sysbench --version | cut -d' ' -f2)."
  echo "Storm: M = $count copies per run, $pairs pairs per line (A B, B A, ...) after one uncounted run of each, medians shown; three templates."
  echo "Load average (1, 5, 15 min) before: ${load_before}; after the storm: ${load_mid}; after pacing: ${load_after}."
  echo
  echo "$storm_table"
  echo
  echo "Pacing: one worker, ${pacing_seconds} s per rate. Start delay: how long after its due time each"
  echo "copy started, as the program's own summary gives it (percentiles within 1.6 %). Server-side:"
  echo "the server's insert time of copy k behind the first copy's + k/R, an upper bound of the"
  echo "start delay (it includes the copy's own round trips). Wake-up lateness: how late the"
  echo "machine woke bench/wake_up_floor, which waited for the same deadlines over the same"
  echo "seconds with nothing else to do; no schedule starts copies sooner after their due time."
  echo
  echo "$pacing_table"
  echo
  echo "| N | pair | insert | program | copies/s | CPU µs/copy | server CPU µs/copy | peak KiB | allocations/copy |"
  echo "|---|---|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s | %s | %.0f | %.1f | %.1f | %s | %s |\n", $1, $2, $3, $4, $5, $6, $9, $7, $8}' "$runs_file"
} >"$results/storm.md"
echo
echo "$storm_table"
echo
echo "$pacing_table"
echo "load average before: ${load_before}; after: ${load_after}"
echo "wrote $results/storm.md"
