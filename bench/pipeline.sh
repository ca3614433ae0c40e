#!/usr/bin/env bash
# Pipelined copies on loopback and across a network with distance (the delay proxy).
#
# Proxy: what the delay proxy (scripts/delay-proxy.sh) adds, against an echo server of
# bench/delay_proxy/relay_accuracy: round trips of 64-byte messages straight to the echo
# and through the proxy at each round trip asked, with 1 or 32 messages in flight on one
# connection and 8 on each of 16 connections; the proxy's CPU time per chunk it relayed
# (a chunk is one read of one side, however many messages it held).
#
# Loopback: `client_robot -workers N -pipeline 8` against sysbench (Debian's 1.0.20 with
# bench/alarm_storm.lua, preparing once) with N threads, N = 1, 4, 16.
# Distance: through the proxy at each round trip, `client_robot -workers 1 -pipeline D` for
# D = 1, 8, 32 against sysbench with 1 and 16 threads.
#
# Every run starts on a freshly loaded table and lasts WARMUP + LINE_SECONDS + 5 s; it is
# measured between two marks LINE_SECONDS apart after WARMUP: copies per second (the rows the
# table gained between the marks, over the time between them), client and server CPU µs
# per copy (user + system of each process between the marks), for the distance runs the
# CPU share of one core taken by the client, the server and the proxy, peak resident
# memory (VmHWM at the second mark), and for client_robot heap allocations per copy
# between the marks. Lines run in pairs, A B then B A, ...; medians are shown.
#
#   bench/pipeline.sh    # PAIRS=3 LINE_SECONDS=10 WARMUP=2 THREADS="1 4 16" RTTS="2ms 20ms" DEPTHS="1 8 32"
#                        # ACCURACY_SECONDS=5; PARTS="proxy loopback distance"
# Writes bench/results/pipeline.md. A client_robot without -pipeline runs only sysbench's lines.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
pairs=${PAIRS:-3}
seconds=${LINE_SECONDS:-10}
warmup=${WARMUP:-2}
threads_list=${THREADS:-1 4 16}
rtts=${RTTS:-2ms 20ms}
depths=${DEPTHS:-1 8 32}
accuracy_seconds=${ACCURACY_SECONDS:-5}
parts=${PARTS:-proxy loopback distance}
build=build/release
results=bench/results
mkdir -p "$results"

scripts/install-deps.sh sysbench bc
cmake --preset release >/dev/null
cmake --build "$build" -j 2 --target client_robot alloc_counter delay_proxy relay_accuracy >/dev/null
export ROBOT_DELAY_PROXY_BINARY=$root/$build/bench/delay_proxy/delay_proxy
# The proxy stands for a network, which no process on the machine slows down: it relays
# at a real-time priority (when this runs as root; its log says which it got).
export ROBOT_DELAY_PROXY_REALTIME=${ROBOT_DELAY_PROXY_REALTIME:-1}
robot=$root/$build/client_robot
pipeline=1
"$robot" -h 2>&1 | grep -q '^  -pipeline' || pipeline=0

# shellcheck source=bench/bench_sandbox.bash
source bench/bench_sandbox.bash
start_bench_sandbox
db_port=$ROBOT_DB_PORT
echo_pid=
proxies=()
stop_all() {
  local dir
  for dir in "${proxies[@]}"; do ROBOT_DELAY_PROXY_DIR=$dir scripts/delay-proxy.sh stop || true; done
  [[ -n $echo_pid ]] && kill "$echo_pid" 2>/dev/null
  stop_bench_sandbox
}
trap stop_all EXIT

ticks_per_second=$(getconf CLK_TCK)
server_pid=$(<"$sandbox/mariadbd.pid")
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Nanoseconds on a CPU (cpu_ns), and waiting for one while runnable (wait_ns), of the
# threads a running process has now.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }
wait_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $2} END {printf "%.0f", n}'; }
now() { date +%s.%N; }
max_id() { sql bench -e 'SELECT COALESCE(MAX(id), 0) FROM alarm'; }
# The proxy's chunks so far: SIGUSR1 makes it append its counters to its log.
proxy_chunks() {
  local dir=$1 lines
  lines=$(grep -c '^delay_proxy: connections' "$dir/delay_proxy.log" || true)
  kill -USR1 "$(<"$dir/delay_proxy.pid")"
  for _ in $(seq 1 50); do
    [[ $(grep -c '^delay_proxy: connections' "$dir/delay_proxy.log" || true) -gt $lines ]] && break
    sleep 0.02
  done
  tail -n 1 "$dir/delay_proxy.log" | sed 's/.*chunks to target \([0-9]*\) .*chunks to client \([0-9]*\) .*/\1 \2/' |
    awk '{print $1 + $2}'
}
start_proxy() {  # start_proxy RTT TARGET_PORT: the proxy's directory on stdout
  local dir=$sandbox/proxy-$1-$2
  ROBOT_DELAY_PROXY_DIR=$dir ROBOT_DELAY_PROXY_TARGET=127.0.0.1:$2 scripts/delay-proxy.sh start RTT="$1" >/dev/null
  echo "$dir"
}
sysbench_password=$(cat "$ROBOT_DB_PASSWORD_FILE")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
runs_file=$sandbox/runs.tsv
accuracy_file=$sandbox/accuracy.tsv
: >"$runs_file"
: >"$accuracy_file"

# --- The proxy's own accuracy -----------------------------------------------------------
if [[ " $parts " == *" proxy "* ]]; then
  "$root/$build/bench/delay_proxy/relay_accuracy" echo >"$sandbox/echo.out" &
  echo_pid=$!
  for _ in $(seq 1 50); do [[ -s $sandbox/echo.out ]] && break; sleep 0.1; done
  echo_port=$(awk '{print $2}' "$sandbox/echo.out")
  # ping PORT CONNECTIONS IN_FLIGHT: "per-second p50 p99 max" of the round trips.
  ping() {
    "$root/$build/bench/delay_proxy/relay_accuracy" ping "$1" "$2" "$3" "$accuracy_seconds" |
      sed 's/.*per second \([0-9]*\), min [0-9.]* ms, p50 \([0-9.]*\) ms, p90 [0-9.]* ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms/\1 \2 \3 \4/'
  }
  read -r _ direct50 direct99 _ < <(ping "$echo_port" 1 1)
  printf '%-6s %-12s %10s %10s %10s %10s %14s %14s\n' rtt load trips/s p50_ms p99_ms max_ms cpu_us/chunk cpu_us/trip
  for rtt in $rtts; do
    dir=$(start_proxy "$rtt" "$echo_port")
    proxies+=("$dir")
    pid=$(<"$dir/delay_proxy.pid")
    for load in "1 1" "1 32" "16 8"; do
      read -r connections in_flight <<<"$load"
      chunks0=$(proxy_chunks "$dir"); t0=$(cpu_ns "$pid")
      read -r per_second p50 p99 max < <(ping "$(sed -n 's/^ROBOT_DB_PORT=//p' "$dir/env")" "$connections" "$in_flight")
      t1=$(cpu_ns "$pid"); chunks1=$(proxy_chunks "$dir")
      cpu_chunk=$(echo "($t1 - $t0) / 1000 / ($chunks1 - $chunks0)" | bc -l)
      cpu_trip=$(echo "($t1 - $t0) / 1000 / ($per_second * $accuracy_seconds)" | bc -l)
      printf '%-6s %-12s %10s %10s %10s %10s %14.2f %14.2f\n' "$rtt" "${connections}x${in_flight}" "$per_second" \
        "$p50" "$p99" "$max" "$cpu_chunk" "$cpu_trip"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\t%s\t%s\n' "$rtt" "$connections" "$in_flight" "$per_second" \
        "$p50" "$p99" "$max" "$cpu_chunk" "$cpu_trip" "$direct50" "$direct99" >>"$accuracy_file"
    done
    ROBOT_DELAY_PROXY_DIR=$dir scripts/delay-proxy.sh stop
  done
  kill "$echo_pid" 2>/dev/null || true
  wait "$echo_pid" 2>/dev/null || true
  echo_pid=
fi

# --- Runs of client_robot and sysbench ---------------------------------------------------
# run_one SECTION RTT PROGRAM PARAMETER PAIR PORT [PROXY_DIR]: PARAMETER is the workers
# (loopback) or the pipeline depth (distance) for client_robot, the threads for sysbench.
run_one() {
  local section=$1 rtt=$2 program=$3 parameter=$4 pair=$5 port=$6 proxy_dir=${7:-}
  local counts=$sandbox/allocs run_seconds=$((warmup + seconds + 5))
  reset_table
  rm -f "$counts"
  if [[ $program == client_robot ]]; then
    local args=(-duration "${run_seconds}s")
    if [[ $section == loopback ]]; then args+=(-workers "$parameter" -pipeline 8); else args+=(-workers 1 -pipeline "$parameter"); fi
    (cd "$sandbox" && exec env LD_PRELOAD="$root/$build/bench/liballoc_counter.so" \
      ALLOC_COUNTER_FILE="$counts" ROBOT_DB_PORT="$port" "$robot" "${args[@]}" \
      >/dev/null 2>"$sandbox/robot.err") &
  else
    (cd "$sandbox" && exec sysbench "$root/bench/alarm_storm.lua" --db-driver=mysql \
      --mysql-host=127.0.0.1 --mysql-port="$port" --mysql-user="$ROBOT_DB_USER" --mysql-db=bench \
      --mysql-ssl=off --mysql-password="$sysbench_password" --threads="$parameter" --events=0 \
      --time="$run_seconds" --prepare-each=off run >"$sandbox/sysbench.out" 2>&1) &
  fi
  child=$!
  local proxy_pid=""
  [[ -n $proxy_dir ]] && proxy_pid=$(<"$proxy_dir/delay_proxy.pid")
  sleep "$warmup"
  local id0 t0 c0 s0 p0=0 id1 t1 c1 s1 p1=0 peak cw0 cw1 sw0 sw1
  # Each mark reads the processes' figures first, then the table (a client of its own).
  [[ -d /proc/$child ]] || { echo "pipeline: $program ended before the first mark" >&2; exit 1; }
  [[ $program == client_robot ]] && kill -USR1 "$child"
  t0=$(now); c0=$(ticks "$child"); s0=$(ticks "$server_pid")
  cw0=$(wait_ns "$child"); sw0=$(wait_ns "$server_pid")
  [[ -n $proxy_pid ]] && p0=$(cpu_ns "$proxy_pid")
  id0=$(max_id)
  sleep "$seconds"
  [[ -d /proc/$child ]] || { echo "pipeline: $program ended before the second mark" >&2; exit 1; }
  [[ $program == client_robot ]] && kill -USR1 "$child"
  t1=$(now); c1=$(ticks "$child"); s1=$(ticks "$server_pid")
  cw1=$(wait_ns "$child"); sw1=$(wait_ns "$server_pid")
  [[ -n $proxy_pid ]] && p1=$(cpu_ns "$proxy_pid")
  peak=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$child/status")
  id1=$(max_id)
  wait "$child" || { echo "pipeline: $program failed" >&2; cat "$sandbox"/robot.err "$sandbox"/sysbench.out >&2 2>/dev/null || true; exit 1; }
  child=
  local copies allocs="-" allocations="-"
  copies=$(sql bench -e "SELECT COUNT(*) FROM alarm WHERE id > $id0 AND id <= $id1")
  ((copies > 0)) || { echo "pipeline: $program made no copy between the marks" >&2; exit 1; }
  if [[ $program == client_robot && -f $counts && $(wc -l <"$counts") -ge 2 ]]; then
    allocs=$(awk -v n="$copies" 'NR == 1 {a = $1} NR == 2 {printf "%.4f", ($1 - a) / n}' "$counts")
    allocations=$(awk 'NR == 1 {a = $1} NR == 2 {print $1 - a}' "$counts")
  fi
  local elapsed rate cpu server client_share server_share proxy_share client_wait server_wait
  elapsed=$(echo "$t1 - $t0" | bc -l)
  rate=$(echo "$copies / $elapsed" | bc -l)
  cpu=$(echo "($c1 - $c0) * 1000000 / $ticks_per_second / $copies" | bc -l)
  server=$(echo "($s1 - $s0) * 1000000 / $ticks_per_second / $copies" | bc -l)
  client_share=$(echo "($c1 - $c0) * 100 / $ticks_per_second / $elapsed" | bc -l)
  server_share=$(echo "($s1 - $s0) * 100 / $ticks_per_second / $elapsed" | bc -l)
  proxy_share=$(echo "($p1 - $p0) / 10000000 / $elapsed" | bc -l)
  client_wait=$(echo "($cw1 - $cw0) / 10000000 / $elapsed" | bc -l)
  server_wait=$(echo "($sw1 - $sw0) / 10000000 / $elapsed" | bc -l)
  printf '%-8s %-5s %-13s %4s %4s %10.1f %10.1f %10.1f %8s %8s %6.0f%% %6.0f%% %6.0f%%\n' "$section" "$rtt" \
    "$program" "$parameter" "$pair" "$rate" "$cpu" "$server" "$peak" "$allocs" "$client_share" "$server_share" "$proxy_share"
  printf '%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s\t%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%s\t%s\n' "$section" "$rtt" "$program" \
    "$parameter" "$pair" "$rate" "$cpu" "$server" "$peak" "$allocs" "$client_share" "$server_share" \
    "$proxy_share" "$client_wait" "$server_wait" "$allocations" "$copies" >>"$runs_file"
}

# Runs the lines ("PROGRAM PARAMETER" each) in pairs, the order reversed every other pair.
run_lines() {  # run_lines SECTION RTT PORT PROXY_DIR LINE...
  local section=$1 rtt=$2 port=$3 proxy_dir=$4
  shift 4
  local lines=("$@") pair i n=$#
  for pair in $(seq 1 "$pairs"); do
    for ((i = 0; i < n; i++)); do
      local line=${lines[$(((pair % 2) ? i : n - 1 - i))]}
      # shellcheck disable=SC2086
      run_one "$section" "$rtt" ${line% *} ${line#* } "$pair" "$port" "$proxy_dir"
    done
  done
}

printf '%-8s %-5s %-13s %4s %4s %10s %10s %10s %8s %8s %7s %7s %7s\n' section rtt program par pair copies/s \
  cpu_us server_us peak_kib allocs client server proxy
if [[ " $parts " == *" loopback "* ]]; then
  # One run of each, not counted, warms the server, the page cache and the CPU frequency.
  [[ $pipeline == 1 ]] && run_one warm - client_robot 4 0 "$db_port"
  run_one warm - sysbench 4 0 "$db_port"
  for n in $threads_list; do
    lines=("sysbench $n")
    [[ $pipeline == 1 ]] && lines=("client_robot $n" "sysbench $n")
    run_lines loopback - "$db_port" "" "${lines[@]}"
  done
fi
if [[ " $parts " == *" distance "* ]]; then
  for rtt in $rtts; do
    dir=$(start_proxy "$rtt" "$db_port")
    proxies+=("$dir")
    proxy_port=$(sed -n 's/^ROBOT_DB_PORT=//p' "$dir/env")
    lines=()
    if [[ $pipeline == 1 ]]; then
      for depth in $depths; do lines+=("client_robot $depth"); done
    fi
    lines+=("sysbench 1" "sysbench 16")
    run_lines distance "$rtt" "$proxy_port" "$dir" "${lines[@]}"
    ROBOT_DELAY_PROXY_DIR=$dir scripts/delay-proxy.sh stop
  done
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$runs_file" "$accuracy_file" "$pipeline" >"$sandbox/tables.md" <<'PY'
import statistics, sys
runs_path, accuracy_path, pipeline = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
runs = []
for line in open(runs_path):
    f = line.rstrip("\n").split("\t")
    runs.append(dict(section=f[0], rtt=f[1], program=f[2], parameter=int(f[3]), pair=f[4],
                     rate=float(f[5]), cpu=float(f[6]), server=float(f[7]), peak=int(f[8]),
                     allocs=None if f[9] == "-" else float(f[9]), client_share=float(f[10]),
                     server_share=float(f[11]), proxy_share=float(f[12]), client_wait=float(f[13]),
                     server_wait=float(f[14]), allocations=None if f[15] == "-" else int(f[15]),
                     copies=int(f[16])))
runs = [r for r in runs if r["section"] != "warm"]

def med(values):
    return statistics.median(values) if values else float("nan")

def of(section, rtt, program, parameter):
    return [r for r in runs if r["section"] == section and r["rtt"] == rtt and
            r["program"] == program and r["parameter"] == parameter]

def verdict(ok):
    return "met" if ok else "MISSED"

def ms(rtt):
    return float(rtt[:-2]) if rtt.endswith("ms") else float(rtt[:-2]) / 1000 if rtt.endswith("us") else float(rtt[:-1]) * 1000

out = []
accuracy = [line.rstrip("\n").split("\t") for line in open(accuracy_path)]
if accuracy:
    out.append("### The delay proxy's accuracy\n")
    out.append(f"Straight to the echo server, one message in flight: p50 {accuracy[0][9]} ms, p99 {accuracy[0][10]} ms (loopback itself).\n")
    out.append("| round trip asked | connections x in flight | round trips/s | p50 ms | p99 ms | max ms | added over the asked, p50 | proxy CPU µs per chunk | proxy CPU µs per round trip |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for a in accuracy:
        added = float(a[4]) - float(a[9]) - ms(a[0])
        out.append(f"| {a[0]} | {a[1]} x {a[2]} | {a[3]} | {a[4]} | {a[5]} | {a[6]} | {added:+.3f} ms | {a[7]} | {a[8]} |")
    out.append("")

loop = [r for r in runs if r["section"] == "loopback"]
if loop:
    out.append("### Loopback: -workers N -pipeline 8 against sysbench with N threads, preparing once\n")
    out.append("| N | client_robot copies/s | sysbench copies/s | ratio of the medians (N = 1: >= 1.5) | pair ratios | client_robot CPU µs/copy | sysbench CPU µs/copy | CPU ratio (<= 0.5) | client_robot allocations/copy (0) | client_robot peak KiB (<= 8192 + 256 N) | sysbench peak KiB | server CPU µs/copy, client_robot | server CPU µs/copy, sysbench |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    best_a = best_b = 0.0
    for n in sorted({r["parameter"] for r in loop}):
        a, b = of("loopback", "-", "client_robot", n), of("loopback", "-", "sysbench", n)
        ra, rb = med([r["rate"] for r in a]), med([r["rate"] for r in b])
        best_a, best_b = max(best_a, ra if a else 0), max(best_b, rb)
        pairs = ", ".join(f"{x['rate'] / y['rate']:.2f}" for x in a for y in b if x["pair"] == y["pair"])
        ca, cb = med([r["cpu"] for r in a]), med([r["cpu"] for r in b])
        allocs = [r["allocs"] for r in a if r["allocs"] is not None]
        # Allocations made while thousands of copies were made: none per copy when there are
        # fewer than one per thousand copies (the run's own periodic work, not the copies').
        counted = [r for r in a if r["allocations"] is not None]
        alloc_total = sum(r["allocations"] for r in counted)
        alloc_copies = sum(r["copies"] for r in counted)
        peak = med([r["peak"] for r in a])
        if a:
            ratio = ra / rb
            ratio_text = f"{ratio:.2f}" + (f" ({verdict(ratio >= 1.5)})" if n == 1 else "")
            out.append(f"| {n} | {ra:.0f} | {rb:.0f} | {ratio_text} | {pairs} | {ca:.1f} | {cb:.1f} | {ca / cb:.2f} ({verdict(ca / cb <= 0.5)}) | "
                       f"{med(allocs):.4f}: {alloc_total} in {alloc_copies} copies ({verdict(alloc_total * 1000 < alloc_copies)}) | {peak:.0f} ({verdict(peak <= 8192 + 256 * n)}) | {med([r['peak'] for r in b]):.0f} | "
                       f"{med([r['server'] for r in a]):.1f} | {med([r['server'] for r in b]):.1f} |")
        else:
            out.append(f"| {n} | - | {rb:.0f} | - | - | - | {cb:.1f} | - | - | - | {med([r['peak'] for r in b]):.0f} | - | {med([r['server'] for r in b]):.1f} |")
    if best_a:
        out.append(f"\nBest lines: client_robot {best_a:.0f} copies/s, sysbench {best_b:.0f} copies/s: {best_a / best_b:.2f}x (>= 1.2: {verdict(best_a / best_b >= 1.2)}).")
    out.append("")

far = [r for r in runs if r["section"] == "distance"]
if far:
    out.append("### Distance: through the delay proxy\n")
    out.append("Link bound: what the round trips allow, D / RTT copies/s for one connection with D copies in flight, "
               "threads / (3 RTT) for sysbench (three round trips a copy). CPU shares are of one core, between the marks; the machine has two. Waiting for a core: "
               "the time the client's and the server's threads were runnable but not running (from /proc/PID/task/*/schedstat), as a share of one core.\n")
    out.append("| round trip | line | copies/s | link bound | of the bound (client_robot: >= 90 %) | client CPU µs/copy | server CPU µs/copy | client CPU | server CPU | proxy CPU | client, server waiting for a core | limit |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for rtt in sorted({r["rtt"] for r in far}, key=ms):
        rt = ms(rtt) / 1000
        sys16 = med([r["rate"] for r in of("distance", rtt, "sysbench", 16)])
        for program, parameter in sorted({(r["program"], r["parameter"]) for r in far if r["rtt"] == rtt}):
            rs = of("distance", rtt, program, parameter)
            rate = med([r["rate"] for r in rs])
            bound = parameter / rt if program == "client_robot" else parameter / (3 * rt)
            share = rate / bound
            c, s, p, cw, sw = (med([r[k] for r in rs]) for k in ("client_share", "server_share", "proxy_share", "client_wait", "server_wait"))
            if share >= 0.9:
                limit = "link (round trips)"
            elif c + s + p >= 170:
                limit = "the machine's two cores"
            elif s >= 90:
                limit = "server"
            elif c >= 90:
                limit = "client"
            elif cw + sw >= 10:
                limit = "waiting for a core (the machine's other load)"
            else:
                limit = "undecided (no side busy)"
            name = f"client_robot -workers 1 -pipeline {parameter}" if program == "client_robot" else f"sysbench, {parameter} thread{'s' if parameter > 1 else ''}"
            mark = f" ({verdict(share >= 0.9)})" if program == "client_robot" else ""
            out.append(f"| {rtt} | {name} | {rate:.1f} | {bound:.0f} | {share * 100:.0f} %{mark} | {med([r['cpu'] for r in rs]):.1f} | "
                       f"{med([r['server'] for r in rs]):.1f} | {c:.0f} % | {s:.0f} % | {p:.0f} % | {cw:.0f} %, {sw:.0f} % | {limit} |")
        d32 = of("distance", rtt, "client_robot", 32)
        if d32 and sys16:
            r32 = med([r["rate"] for r in d32])
            target = f" (at 20 ms >= 5: {verdict(r32 / sys16 >= 5)})" if rt == 0.020 else ""
            out.append(f"| {rtt} | -pipeline 32 against sysbench with 16 threads | {r32 / sys16:.2f}x{target} | | | | | | | | | |")
    out.append("")
print("\n".join(out))
PY

{
  echo "# Pipelined copies on loopback and through the delay proxy"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, server $(sql -e 'SELECT VERSION()'), sysbench $(sysbench --version | cut -d' ' -f2)."
  echo "$pairs pairs per line (A B, B A, ...), ${seconds} s between the marks after ${warmup} s; medians shown; three templates."
  echo "Load average (1, 5, 15 min) before: ${load_before}; after: ${load_after}."
  [[ $pipeline == 1 ]] || echo "client_robot has no -pipeline here: only sysbench's lines and the proxy ran."
  echo
  cat "$sandbox/tables.md"
  echo "### Every run"
  echo
  echo "| section | round trip | program | workers, depth or threads | pair | copies/s | client CPU µs/copy | server CPU µs/copy | peak KiB | allocations/copy | client CPU | server CPU | proxy CPU | client waiting | server waiting |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %.1f | %.1f | %.1f | %s | %s | %.0f %% | %.0f %% | %.0f %% | %.0f %% | %.0f %% |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15}' "$runs_file"
} >"$results/pipeline.md"
echo
cat "$sandbox/tables.md"
echo "load average before: ${load_before}; after: ${load_after}"
echo "wrote $results/pipeline.md"
