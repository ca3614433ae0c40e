#!/usr/bin/env bash
# What -fresh-times -unique-alarm-ids cost: copies a second of the same line with and
# without them, against the benchmarks' own MariaDB on loopback.
#
# Each line (LINES, separated by ';') runs COUNT copies of the three templates of
# bench/bench_sandbox.bash on a fresh table, once plain (A) and once with both switches
# (B), in interleaved pairs: A B, then B A, and so on. A run's copies a second are those of
# its summary (copies inserted over the copying time). Each pair gives the ratio B / A; the
# cost is 1 - the median ratio. The micro benchmark of the copy alone (allocations per
# copy, which must be 0) is bench/copy_maker_bench.cpp.
#
#   bench/fresh_copies.sh      # PAIRS=5 COUNT=20000 LINES="-workers=1;-workers=4 -pipeline=8"
# Writes bench/results/fresh_copies.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-5}
count=${COUNT:-20000}
lines=${LINES:--workers=1;-workers=4 -pipeline=8}
build=build/release
results=bench/results
mkdir -p "$results"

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
  "$robot" -count "$count" "$@" >/dev/null 2>"$err" || status=$?
  local rate
  rate=$(sed -n 's/^  copies\/s: \([0-9.]*\)$/\1/p' "$err" | head -n 1)
  if [[ $status -ne 0 || -z $rate ]]; then
    echo "fresh_copies: the run $* ended with status $status; its standard error:" >&2
    cat "$err" >&2
    exit 1
  fi
  printf '%s\t%s\t%s\t%s\n' "$line" "$pair" "$kind" "$rate" >>"$runs_file"
  printf 'line %s pair %s %s: %s copies/s\n' "$line" "$pair" "$kind" "$rate"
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
      $1 == line && $3 == "A" { a[$2] = $4 }
      $1 == line && $3 == "B" { b[$2] = $4 }
      END {
        printf "| pair | A copies/s | B copies/s | B / A |\n|---|---|---|---|\n"
        n = 0
        for (p = 1; p in a; p++) {
          r[++n] = b[p] / a[p]
          printf "| %d | %.0f | %.0f | %.3f |\n", p, a[p], b[p], b[p] / a[p]
        }
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
        median = n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
        printf "\nMedian B / A %.3f: a cost of %.1f %%.\n\n", median, (1 - median) * 100
      }' "$runs_file"
  done
} >"$results/fresh_copies.md"
cat "$results/fresh_copies.md"
