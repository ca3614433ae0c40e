#!/usr/bin/env bash
# A network with distance on one machine: the delay proxy (bench/delay_proxy), a TCP
# relay on a free loopback port that holds every chunk for half the round trip in each
# direction before passing it on, in order, without limiting throughput.
#
#   scripts/delay-proxy.sh start RTT=20ms|stop|status
#
# Environment:
#   ROBOT_DELAY_PROXY_DIR     its directory (default: .delay-proxy under the checkout)
#   ROBOT_DELAY_PROXY_RTT     the round trip, when RTT= is not given: 500us, 2ms, 20ms, 1s
#   ROBOT_DELAY_PROXY_TARGET  HOST:PORT to relay to (default: ROBOT_DB_HOST:ROBOT_DB_PORT,
#                             the sandbox whose env file is loaded)
#   ROBOT_DELAY_PROXY_PORT    its port (default: a free one, scripts/free-port.sh)
#   ROBOT_DELAY_PROXY_BINARY  the program (default: the first built of the release, dev
#                             and dev-ci presets)
#   ROBOT_DELAY_PROXY_REALTIME  1: relay at a real-time priority, so that a busy machine
#                             does not make chunks late (as root; the benchmarks ask for it)
#
# `start` waits until it listens and writes $ROBOT_DELAY_PROXY_DIR/env: ROBOT_DB_HOST and
# ROBOT_DB_PORT naming the proxy (loaded after the sandbox's env file, they send
# client_robot and the mariadb client through it), ROBOT_DELAY_PROXY_RTT and
# ROBOT_DELAY_PROXY_TARGET. Its log (delay_proxy.log) ends with its counters when it
# stops; `kill -USR1 <pid>` adds them at any moment.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${ROBOT_DELAY_PROXY_DIR:-$root/.delay-proxy}
pidfile=$dir/delay_proxy.pid
log=$dir/delay_proxy.log

die() { echo "delay-proxy: $*" >&2; exit 1; }
usage() { echo "usage: scripts/delay-proxy.sh start RTT=<round trip, e.g. 20ms>|stop|status" >&2; exit 2; }

# The proxy's pid when the pid file names a live delay_proxy started for this directory.
proxy_pid() {
  [[ -f $pidfile ]] || return 1
  local pid
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qx -- "--port=$(port_of_env)" || return 1
  echo "$pid"
}

# alive PID: running, not a zombie (a proxy that ended at start is this script's child).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# The port it was started on, written before it starts: a proxy still starting is found too.
port_of_env() { cat "$dir/port" 2>/dev/null; }

find_binary() {
  if [[ -n ${ROBOT_DELAY_PROXY_BINARY:-} ]]; then
    [[ -x $ROBOT_DELAY_PROXY_BINARY ]] || die "ROBOT_DELAY_PROXY_BINARY=$ROBOT_DELAY_PROXY_BINARY is not a program"
    echo "$ROBOT_DELAY_PROXY_BINARY"
    return
  fi
  local preset
  for preset in release dev dev-ci; do
    [[ -x $root/build/$preset/bench/delay_proxy/delay_proxy ]] &&
      { echo "$root/build/$preset/bench/delay_proxy/delay_proxy"; return; }
  done
  die "delay_proxy not built: cmake --preset release && cmake --build --preset release --target delay_proxy"
}

start() {
  local rtt=${ROBOT_DELAY_PROXY_RTT:-} argument
  for argument in "$@"; do
    case $argument in
      RTT=*) rtt=${argument#RTT=} ;;
      *) echo "delay-proxy: unknown argument '$argument'" >&2; usage ;;
    esac
  done
  [[ -n $rtt ]] || { echo "delay-proxy: no round trip given (RTT=20ms)" >&2; usage; }
  local target=${ROBOT_DELAY_PROXY_TARGET:-}
  if [[ -z $target ]]; then
    [[ -n ${ROBOT_DB_HOST:-} && -n ${ROBOT_DB_PORT:-} ]] ||
      die "no target: load the sandbox's env file or set ROBOT_DELAY_PROXY_TARGET=HOST:PORT"
    target=$ROBOT_DB_HOST:$ROBOT_DB_PORT
  fi
  if pid=$(proxy_pid); then die "already running (pid $pid, port $(port_of_env), dir $dir)"; fi
  local binary port
  binary=$(find_binary)
  port=${ROBOT_DELAY_PROXY_PORT:-$("$root/scripts/free-port.sh")}
  mkdir -p "$dir"
  rm -f "$dir/env"
  echo "$port" >"$dir/port"
  local realtime=()
  [[ ${ROBOT_DELAY_PROXY_REALTIME:-0} == 1 ]] && realtime=(--realtime)
  setsid "$binary" --rtt="$rtt" --target="$target" --port="$port" "${realtime[@]}" >"$log" 2>&1 </dev/null &
  local started=$!
  echo "$started" >"$pidfile"
  for _ in $(seq 1 100); do
    if grep -q '^delay_proxy: listening on ' "$log" 2>/dev/null; then
      printf 'ROBOT_DB_HOST=127.0.0.1\nROBOT_DB_PORT=%s\nROBOT_DELAY_PROXY_RTT=%s\nROBOT_DELAY_PROXY_TARGET=%s\n' \
        "$port" "$rtt" "$target" >"$dir/env"
      echo "delay-proxy: 127.0.0.1:$port relays to $target with a round trip of $rtt, settings in $dir/env"
      return 0
    fi
    if ! alive "$started"; then
      local code=0
      wait "$started" || code=$?
      rm -f "$pidfile"
      # A bad round trip or target: the program's own words, and its status 2.
      [[ $code -eq 2 ]] && { head -n 1 "$log" | sed 's/^delay_proxy: /delay-proxy: /' >&2; usage; }
      die "the proxy ended at start (status $code); $log: $(tr '\n' ' ' <"$log")"
    fi
    sleep 0.1
  done
  kill -KILL "$started" 2>/dev/null || true
  rm -f "$pidfile"
  die "the proxy did not listen within 10 s; $log: $(tr '\n' ' ' <"$log")"
}

stop() {
  local pid
  pid=$(proxy_pid) || { rm -f "$pidfile"; return 0; }
  kill -TERM "$pid"
  for _ in $(seq 1 50); do
    [[ -d /proc/$pid ]] || break
    sleep 0.1
  done
  [[ ! -d /proc/$pid ]] || { kill -KILL "$pid" 2>/dev/null || true; echo "delay-proxy: $pid did not stop in 5 s; killed it" >&2; }
  rm -f "$pidfile"
}

status() {
  if pid=$(proxy_pid); then
    echo "delay-proxy: running (pid $pid, port $(port_of_env), round trip $(sed -n 's/^ROBOT_DELAY_PROXY_RTT=//p' "$dir/env"), dir $dir)"
  else
    echo "delay-proxy: stopped (dir $dir)"
    return 3
  fi
}

case ${1:-} in
  start) shift; start "$@" ;;
  stop) stop ;;
  status) status ;;
  *) usage ;;
esac
