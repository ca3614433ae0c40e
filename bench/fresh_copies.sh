#!/usr/bin/env bash
# What -fresh-times -unique-alarm-ids cost: copies a second of the same line with and
# without them, against the benchmarks' own MariaDB on loopback.
#
# Each line (LINES, separated by ';') runs COUNT copies of the three templates of
# bench/bench_sandbox.bash on a fresh table, once plain (A) and once with both switches
# (B), in interleaved pairs: A B, then B A, and so on. A run's copies a second are those of
# its summary (copies inserted over the copying time), and its processor time per copy (user
# and system, of the whole process). Each pair gives the ratios B / A; the cost is 1 - the
# median ratio of copies a second (and the median ratio of processor time - 1). On a
# machine that others load, copies a second vary from run to run far more than the cost;
# the processor time per copy is the steadier figure. The micro benchmark of the copy alone
# (allocations per copy, which must be 0) is bench/copy_maker_bench.cpp.
#
#   bench/fresh_copies.sh      # PAIRS=7 COUNT=30000 LINES="-workers=1;-workers=4 -pipeline=8"
# Writes bench/results/fresh_copies.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-7}
count=${COUNT:-30000}
lines=${LINES:--workers=1;-workers=4 -pipeline=8}
build=build/release
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh time
cmake --preset release >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target client_robot >/dev/null
robot=$root/$build/client_robot

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
runs_file=$sandbox/runs

run_one() {  # run_one LINE_NUMBER PAIR KIND ARGUMENTS...
  local line=$1 pair=$2 kind=$3
  shift 3
  reset_table
  local err=$sandbox/robot.err status=0
  /usr/bin/time -f '%U %S' -o "$sandbox/cpu" "$robot" -count "$count" "$@" >/dev/null \
    2>"$err" || status=$?
  local rate cpu
  rate=$(sed -n 's/^  copies\/s: \([0-9.]*\)$/\1/p' "$err" | head -n 1)
  if [[ $status -ne 0 || -z $rate ]]; then
    echo "fresh_copies: the run $* ended with status $status; its standard error:" >&2
    cat "$err" >&2
    exit 1
  fi
  cpu=$(awk -v n="$count" '{printf "%.2f", ($1 + $2) * 1000000 / n}' "$sandbox/cpu")
  printf '%s\t%s\t%s\t%s\t%s\n' "$line" "$pair" "$kind" "$rate" "$cpu" >>"$runs_file"
  printf 'line %s pair %s %s: %s copies/s, %s µs CPU a copy\n' "$line" "$pair" "$kind" "$rate" "$cpu"
}

IFS=';' read -r -a line_list <<<"$lines"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for l in "${!line_list[@]}"; do
  read -r -a arguments <<<"${line_list[$l]}"
  for pair in $(seq 1 "$pairs"); do
    if ((pair % 2 == 1)); then
      run_one "$l" "$pair" A "${arguments[@]}"
      run_one "$l" "$pair" B "${arguments[@]}" -fresh-times -unique-alarm-ids
    else
      run_one "$l" "$pair" B "${arguments[@]}" -fresh-times -unique-alarm-ids
      run_one "$l" "$pair" A "${arguments[@]}"
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "# -fresh-times -unique-alarm-ids: what they cost"
  echo
  echo "\`bench/fresh_copies.sh\` (PAIRS=$pairs, COUNT=$count), $(date -u +%Y-%m-%d), $(nproc) cores,"
  echo "load average $load_before before and $load_after after. Each pair runs the line plain (A)"
  echo "and with \`-fresh-times -unique-alarm-ids\` (B), in turn A B and B A, each on a fresh"
  echo "table; copies a second from each run's summary. Target: a cost (1 - median B/A) of at"
  echo "most 5 %."
  echo
  for l in "${!line_list[@]}"; do
    echo "## \`client_robot -count $count ${line_list[$l]}\`"
    echo
    awk -F'\t' -v line="$l" '
      function median(v, n,    i, j, t) {
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      }
      $1 == line && $3 == "A" { a[$2] = $4; ac[$2] = $5 }
      $1 == line && $3 == "B" { b[$2] = $4; bc[$2] = $5 }
      END {
        printf "| pair | A copies/s | B copies/s | B / A | A CPU µs/copy | B CPU µs/copy | B / A |\n"
        printf "|---|---|---|---|---|---|---|\n"
        n = 0
        for (p = 1; p in a; p++) {
          ++n
          r[n] = b[p] / a[p]
          c[n] = bc[p] / ac[p]
          printf "| %d | %.0f | %.0f | %.3f | %.2f | %.2f | %.3f |\n", p, a[p], b[p], r[n], ac[p], bc[p], c[n]
        }
        mr = median(r, n)
        mc = median(c, n)
        printf "\nMedian copies a second B / A %.3f: a cost of %.1f %%. Median processor time a copy B / A %.3f: %+.1f %%.\n\n", mr, (1 - mr) * 100, mc, (mc - 1) * 100
      }' "$runs_file"
  done
} >"$results/fresh_copies.md"
cat "$results/fresh_copies.md"
