#!/usr/bin/env bash
# The server's own cost of many elements: how many copies a second the server takes when
# they are spread over 10,000 elements (or COUNTS) instead of one, with no client_robot in
# the way. sysbench (Debian's package) runs bench/element_floor.lua: client_robot's copy
# transaction, prepared once per connection, in client_robot's order of elements and
# numbers, on THREADS connections (32: as many copies in flight as -workers 4 -pipeline 8),
# for DURATION seconds a run, against bench/elements.sh's table (three templates an
# element, NODE/E000001 ...) loaded afresh for each run. Beside each sysbench run,
# client_robot makes the same copies (`-elements-from` the same elements, -workers 4
# -pipeline 8, as long). Each round runs sysbench over 1 element and over N, then
# client_robot over 1 and over N; PAIRS rounds, and a last one of the 1-element runs. Each
# run of N is set against the mean of the same program's 1-element runs before and after
# it: sysbench's ratio is the most a run of N elements can reach on this server and
# machine, whatever the client; client_robot's beside it says how much of the rest is its
# own.
#
#   bench/element_floor.sh     # COUNTS="10000" PAIRS=3 DURATION=20 THREADS=32
# Writes bench/results/element_floor.md. Run it on cores of its own (taskset), as the
# server, the two programs and this script share them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
duration=${DURATION:-20}
counts=${COUNTS:-10000}
pairs=${PAIRS:-3}
threads=${THREADS:-32}
results=bench/results
build=${BUILD:-build/release}
mkdir -p "$results"

scripts/install-deps.sh sysbench bc
if [[ $build == build/release ]]; then
  cmake --preset release >/dev/null
  cmake --build "$build" -j 2 --target client_robot >/dev/null
fi

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
# sysbench reads its password from its command line; the sandbox's is a throwaway one,
# given in a file of mode 0600 that only this run reads.
sysbench_args=(--db-driver=mysql --mysql-host="$ROBOT_DB_HOST" --mysql-port="$ROBOT_DB_PORT"
  --mysql-user="$ROBOT_DB_USER" --mysql-db=bench --mysql-ssl=off)


# One run of sysbench over `$1` elements; appends "sysbench elements copies_per_s".
run_sysbench() {
  local n=$1 before after
  load_elements "$n" "$sandbox/list-$n.txt"
  before=$(sql bench -e 'SELECT COUNT(*) FROM alarm')
  sysbench "$root/bench/element_floor.lua" "${sysbench_args[@]}" \
    --mysql-password="$(cat "$ROBOT_DB_PASSWORD_FILE")" --threads="$threads" --time="$duration" \
    --events=0 --elements="$n" run >"$sandbox/sysbench-$n.out" 2>&1 || {
    echo "element_floor: sysbench failed over $n elements" >&2
    cat "$sandbox/sysbench-$n.out" >&2
    exit 1
  }
  after=$(sql bench -e 'SELECT COUNT(*) FROM alarm')
  # Copies a second over sysbench's own time of the run (its connections' set-up and
  # ending are outside it); the stored count checks that every copy went in.
  local rate events
  rate=$(awk '/transactions:/ {gsub(/[()]/, "", $3); print $3}' "$sandbox/sysbench-$n.out")
  events=$(awk '/transactions:/ {print $2}' "$sandbox/sysbench-$n.out")
  if ((after - before != events)); then
    echo "element_floor: $events copies made, $((after - before)) stored" >&2
    exit 1
  fi
  printf 'sysbench\t%s\t%.0f\n' "$n" "$rate" | tee -a "$sandbox/runs.tsv"
}

# One run of client_robot over `$1` elements; appends "client_robot elements copies_per_s".
run_robot() {
  local n=$1 json=$sandbox/summary-$1.json
  load_elements "$n" "$sandbox/list-$n.txt"
  "$root/$build/client_robot" -elements-from "$sandbox/list-$n.txt" -workers 4 -pipeline 8 \
    -duration "${duration}s" -summary-json "$json" >/dev/null 2>"$sandbox/robot-$n.err" || {
    echo "element_floor: client_robot failed over $n elements" >&2
    cat "$sandbox/robot-$n.err" >&2
    exit 1
  }
  # The summary's rate: copies inserted over its copying time.
  printf 'client_robot\t%s\t%.0f\n' "$n" \
    "$(python3 -c "import json; print(json.load(open('$json'))['rate'])")" |
    tee -a "$sandbox/runs.tsv"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$sandbox/runs.tsv"
for n in $counts; do
  for ((p = 0; p < pairs; p++)); do
    run_sysbench 1
    run_sysbench "$n"
    run_robot 1
    run_robot "$n"
  done
  run_sysbench 1
  run_robot 1
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$sandbox/runs.tsv" "$duration" "$threads" "$load_before" "$load_after" \
  >"$results/element_floor.md" <<'PY'
import statistics
import sys
rows = [line.split('\t') for line in open(sys.argv[1]).read().splitlines()]
runs = [(r[0], int(r[1]), float(r[2])) for r in rows]
print("# The server's floor for many elements\n")
print(f"`bench/element_floor.sh`: sysbench running `bench/element_floor.lua`, client_robot's "
      f"copy transaction (prepared once per connection) in client_robot's order of elements "
      f"and numbers, on {sys.argv[3]} connections, beside client_robot itself (`-workers 4 "
      f"-pipeline 8`) making the same copies; {sys.argv[2]} s a run, a fresh table of three "
      "templates an element each run. Each round: sysbench over 1 element and over many, "
      "then client_robot over 1 and over many; each run of many set against the mean of the "
      "same program's 1-element runs before and after it. sysbench's ratio is what the "
      "server itself makes of the copies being spread over many elements.\n")
print(f"Load average (1, 5, 15 min) before: {sys.argv[4]}; after: {sys.argv[5]}.\n")
print("| program | elements | copies/s | against 1 element |")
print("|---|---:|---:|---:|")
ratios = {}
for i, (program, n, rate) in enumerate(runs):
    against = "-"
    if n != 1:
        ones = [r for r in runs if r[0] == program and r[1] == 1]
        before = [r for j, r in enumerate(runs[:i]) if r[0] == program and r[1] == 1][-1]
        after = [r for r in runs[i + 1:] if r[0] == program and r[1] == 1][0]
        ratio = rate / ((before[2] + after[2]) / 2)
        ratios.setdefault((program, n), []).append(ratio)
        against = f"{ratio:.3f}"
    print(f"| {program} | {n:,} | {rate:,.0f} | {against} |")
print()
for (program, n), values in ratios.items():
    print(f"- {program}, {n:,} elements: median ratio {statistics.median(values):.3f} "
          f"(of {len(values)}: {', '.join(f'{v:.3f}' for v in values)})")
PY
cat "$results/element_floor.md"
