#!/usr/bin/env bash
# What a run of many elements costs: 1, 1,000, 10,000 and 100,000 elements of three
# templates each (NODE/E000001 ...), named in a list file (-elements-from), with -workers 4
# -pipeline 8 for DURATION seconds each, against a freshly loaded table of the benchmarks'
# own MariaDB. The runs of many elements are interleaved with runs of the 1-element list
# (1, 1000, 1, 10000, 1, 100000, 1), and each is set against the mean of the 1-element runs
# beside it. For each run:
# - time to the first copy: from just before the process is started to its first copy
#   (the JSON summary's start time plus its elapsed time less its copying time);
# - statements a second besides the copies: the server's Com_select and Com_do over the
#   run's middle (from a quarter to three quarters of its time), less this script's own
#   reading (the client's first query); the copies send none of them (START TRANSACTION,
#   the prepared insert, COMMIT), the watch's read is a SELECT and its keep-alive a DO;
# - copies a second: the JSON summary's rate;
# - peak RSS: VmHWM of /proc/PID/status, read every 200 ms to the end.
#
#   bench/elements.sh        # DURATION=20 COUNTS="1000 10000 100000"
# Writes bench/results/elements.md. The figures come from whatever machine runs it, with
# the server, the process and this script on it together.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
duration=${DURATION:-20}
counts=${COUNTS:-"1000 10000 100000"}
build=${BUILD:-build/release}
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh bc
if [[ $build == build/release ]]; then
  cmake --preset release >/dev/null
  cmake --build "$build" -j 2 --target client_robot >/dev/null
fi

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
robot=$root/$build/client_robot
work=$sandbox/elements
mkdir -p "$work"


# "Com_select Com_do", in one reading (one connection, whose first query is a SELECT).
mark() {
  sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Com_do')" |
    awk '$1 == "Com_select" {q = $2} $1 == "Com_do" {c = $2} END {print q, c}'
}

# One run over `$1` elements; appends "elements first_copy_s statements_per_s rate rss_kib".
run_one() {
  local n=$1 json=$work/summary-$1-$RANDOM.json t0 pid rss=0 hwm q0 q1 c0 c1 status=0
  load_elements "$n" "$work/list-$n.txt"
  t0=$(date +%s.%N)
  "$robot" -elements-from "$work/list-$n.txt" -workers 4 -pipeline 8 -duration "${duration}s" \
    -summary-json "$json" >"$work/out-$n.txt" 2>"$work/err-$n.txt" &
  pid=$!
  local quarter middle_start='' middle=''
  quarter=$(bc <<<"$duration / 4")
  local start_s
  start_s=$(date +%s)
  while kill -0 "$pid" 2>/dev/null; do
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((${hwm:-0} > rss)) && rss=$hwm
    if [[ -z $middle_start ]] && (($(date +%s) - start_s >= quarter)); then
      read -r q0 c0 < <(mark)
      middle_start=$(date +%s.%N)
    fi
    if [[ -n $middle_start && -z $middle ]] && (($(date +%s) - start_s >= 3 * quarter)); then
      read -r q1 c1 < <(mark)
      middle=$(bc -l <<<"$(date +%s.%N) - $middle_start")
    fi
    sleep 0.2
  done
  wait "$pid" || status=$?
  if ((status != 0)) || [[ -z $middle ]]; then
    echo "elements: the run of $n elements ended with status $status" >&2
    cat "$work/err-$n.txt" >&2
    exit 1
  fi
  # The second mark's own SELECT is counted in it.
  local statements first rate
  statements=$(bc -l <<<"(($q1 - $q0) + ($c1 - $c0) - 1) / $middle")
  first=$(python3 -c "
import json, datetime, sys
d = json.load(open('$json'))
start = datetime.datetime.fromisoformat(d['start_time'].replace('Z', '+00:00')).timestamp()
print(start + d['elapsed_seconds'] - d['copying_seconds'] - $t0)")
  rate=$(python3 -c "import json; print(json.load(open('$json'))['rate'])")
  printf '%s\t%.3f\t%.2f\t%.0f\t%s\n' "$n" "$first" "$statements" "$rate" "$rss" | tee -a "$work/runs.tsv"
}

: >"$work/runs.tsv"
run_one 1
for n in $counts; do
  run_one "$n"
  run_one 1
done

python3 - "$work/runs.tsv" "$duration" >"$results/elements.md" <<'PY'
import sys
rows = [line.split('\t') for line in open(sys.argv[1]).read().splitlines()]
runs = [(int(r[0]), float(r[1]), float(r[2]), float(r[3]), int(r[4])) for r in rows]
print("# Many elements: cost at the start and while copying\n")
print(f"`bench/elements.sh`: three templates an element, `-elements-from` a list of them, "
      f"`-workers 4 -pipeline 8`, {sys.argv[2]} s a run, a fresh table each run; the runs of "
      "many elements interleaved with 1-element runs, each set against the mean of the two "
      "beside it.\n")
print("| elements | to the first copy | statements/s besides the copies | copies/s | "
      "against 1 element | peak RSS |")
print("|---:|---:|---:|---:|---:|---:|")
for i, (n, first, statements, rate, rss) in enumerate(runs):
    if n == 1:
        against = "-"
    else:
        base = (runs[i - 1][3] + runs[i + 1][3]) / 2
        against = f"{rate / base:.3f}"
    print(f"| {n:,} | {first:.3f} s | {statements:.2f} | {rate:,.0f} | {against} | "
          f"{rss / 1024:.1f} MiB |")
PY
cat "$results/elements.md"
