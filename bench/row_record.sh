#!/usr/bin/env bash
# What recording the rows inserted (the summary document's record for -remove-copies)
# costs the replay: `client_robot -workers N -pipeline 8 -count M -expect failed=0` (A:
# the full report, no document, no record) against the same run with `-summary-json`
# (B: the record of rows, and the document written once at the end), in interleaved
# runs, each against a freshly loaded table. Pairs alternate their order (A B, B A, ...)
# so that a drift of the machine weighs on both alike. Per run: copies per second (M over
# the wall time of the whole process); per line the medians and B's cost against A.
#
#   bench/row_record.sh        # PAIRS=6 COUNT=100000 WORKERS="1 4"
# Writes bench/results/row_record.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-6}
count=${COUNT:-100000}
workers_list=${WORKERS:-1 4}
build=build/release
results=bench/results
mkdir -p "$results"

cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot >/dev/null

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox

# One run; prints its copies per second.
run() {
  local workers=$1 variant=$2
  reset_table
  local extra=()
  [[ $variant == B ]] && extra=(-summary-json "$sandbox/run.json")
  local start end
  start=$(date +%s.%N)
  "$build/client_robot" -workers "$workers" -pipeline 8 -count "$count" -expect failed=0 \
    "${extra[@]}" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "scale=1; $count / ($end - $start)" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

out=$results/row_record.md
{
  echo "# The record of rows inserted: its cost to the replay"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "$pairs pairs per line (A B, B A, ...), $count copies a run, -pipeline 8, three templates of one element."
  echo "A: -expect failed=0 (full report, no record); B: the same with -summary-json (the record of rows and the document)."
  echo
  echo "| workers | A copies/s | B copies/s | B against A (cost <= 2 %) | median of the pair ratios B/A | pair ratios |"
  echo "|---|---|---|---|---|---|"
} >"$out"
for workers in $workers_list; do
  a_rates=() b_rates=() ratios=()
  for ((pair = 0; pair < pairs; ++pair)); do
    if ((pair % 2 == 0)); then
      a=$(run "$workers" A); b=$(run "$workers" B)
    else
      b=$(run "$workers" B); a=$(run "$workers" A)
    fi
    a_rates+=("$a"); b_rates+=("$b")
    ratios+=("$(echo "scale=3; $b / $a" | bc)")
  done
  a_median=$(printf '%s\n' "${a_rates[@]}" | median)
  b_median=$(printf '%s\n' "${b_rates[@]}" | median)
  ratio_median=$(printf '%s\n' "${ratios[@]}" | median)
  cost=$(echo "scale=4; c = (1 - $b_median / $a_median) * 100; scale=1; c / 1" | bc)
  verdict=$(echo "$cost <= 2" | bc)
  echo "| $workers | $a_median | $b_median | ${cost} % ($([[ $verdict == 1 ]] && echo met || echo MISSED)) | $ratio_median | ${ratios[*]} |" >>"$out"
done
echo >>"$out"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)." >>"$out"
cat "$out"
