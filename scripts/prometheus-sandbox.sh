#!/usr/bin/env bash
# A throwaway Prometheus server for the metrics tests: its own configuration and data
# directory, listening on 127.0.0.1 only, scraping every second whatever targets the
# tests write into its targets directory (file service discovery, one JSON file a test).
#
#   scripts/prometheus-sandbox.sh start|stop
#
# Environment:
#   ROBOT_PROMETHEUS_DIR   its directory (default: .prometheus under the checkout)
#   ROBOT_PROMETHEUS_PORT  its HTTP port (default: a free one, scripts/free-port.sh)
#
# `start` waits until the server is ready and writes $ROBOT_PROMETHEUS_DIR/env with
# ROBOT_TEST_PROMETHEUS_ADDRESS (host:port of its HTTP API) and
# ROBOT_TEST_PROMETHEUS_TARGETS (the directory of target files). A test adds a target by
# writing <name>.json there, for example
#   [{"targets": ["127.0.0.1:9464"], "labels": {"run": "<name>"}}]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/log-tail.bash
. "$root/scripts/log-tail.bash"
dir=${ROBOT_PROMETHEUS_DIR:-$root/.prometheus}
pidfile=$dir/prometheus.pid

die() { echo "prometheus-sandbox: $*" >&2; exit 1; }

# alive PID: running, not a zombie. Right after `prometheus ... &` the pid may still be
# the forked shell that has not yet become prometheus, so a server just started is
# watched by its pid alone, and its command line is checked only when it is found later.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

server_pid() {
  [[ -f $pidfile ]] || return 1
  local pid
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # Only a live prometheus that stores into this directory counts as ours.
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qx -- "--storage.tsdb.path=$dir/data" || return 1
  echo "$pid"
}

# True once GET /-/ready answers 200 on the port.
ready() {
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf 'GET /-/ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && head -c 12 <&3) 2>/dev/null) ||
    return 1
  [[ $reply == "HTTP/1.0 200" || $reply == "HTTP/1.1 200" ]]
}

start() {
  if pid=$(server_pid); then die "already running (pid $pid)"; fi
  command -v prometheus >/dev/null || die "prometheus not found (run scripts/install-deps.sh)"
  local port=${ROBOT_PROMETHEUS_PORT:-$("$root/scripts/free-port.sh")}
  mkdir -p "$dir/targets" "$dir/data"
  cat >"$dir/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: client_robot
    file_sd_configs:
      - files: ['$dir/targets/*.json']
        refresh_interval: 1s
YAML
  prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="127.0.0.1:$port" --log.level=warn \
    >"$dir/prometheus.log" 2>&1 </dev/null &
  local started=$!
  echo "$started" >"$pidfile"
  # Up to 60 s: a busy machine (a cluster starting beside it) slows its first start.
  for _ in $(seq 1 600); do
    if ready "$port"; then
      printf 'ROBOT_TEST_PROMETHEUS_ADDRESS=127.0.0.1:%s\nROBOT_TEST_PROMETHEUS_TARGETS=%s\n' \
        "$port" "$dir/targets" >"$dir/env"
      echo "prometheus-sandbox: ready on 127.0.0.1:$port" >&2
      return 0
    fi
    if ! alive "$started"; then
      wait "$started" 2>/dev/null || true
      rm -f "$pidfile"
      die "prometheus ended at start; $(log_tail "$dir/prometheus.log" 20)"
    fi
    sleep 0.1
  done
  kill -KILL "$started" 2>/dev/null || true
  rm -f "$pidfile"
  die "prometheus not ready on port $port after 60 s; $(log_tail "$dir/prometheus.log" 20)"
}

stop() {
  local pid
  pid=$(server_pid) || return 0
  kill "$pid"
  for _ in $(seq 1 100); do
    [[ -d /proc/$pid ]] || break
    sleep 0.1
  done
  [[ ! -d /proc/$pid ]] || kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  *) die "usage: scripts/prometheus-sandbox.sh start|stop" ;;
esac
