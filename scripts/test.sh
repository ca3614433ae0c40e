#!/usr/bin/env bash
# Installs what is missing, builds the dev and asan presets and the Windows version
# (scripts/build-windows.sh), starts a throwaway MariaDB on a free loopback port, runs
# every test with ctest in each build (the asan build under AddressSanitizer and
# UndefinedBehaviorSanitizer, which fail a test on any report; the Windows unit tests
# under Wine) with a throwaway Prometheus server beside it for the metrics tests
# (scripts/prometheus-sandbox.sh), runs the Windows program under Wine against that
# server (the WindowsProgramTest cases of the dev build), and stops the servers again. A
# three-node Galera cluster behind haproxy (scripts/db-cluster.sh) starts alongside the
# fuzz pass for the cluster tests (label `cluster`), which run in the first Linux build only.
# Exits non-zero when any test failed.
#
#   scripts/test.sh [ctest arguments]     e.g. scripts/test.sh -R Replay
# TEST_PRESETS="dev" limits the run to one build ("dev asan windows" by default; without
# "windows" the Windows build and its tests are skipped). Before the tests, a short fuzz
# pass runs every fuzz target for TEST_FUZZ_SECONDS seconds (default 20; 0 skips it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
presets=${TEST_PRESETS:-dev asan windows}
windows_exe=
for preset in $presets; do
  if [[ $preset == windows ]]; then
    # Its output shows on standard error as it comes, written to the descriptor itself:
    # reopening /dev/stderr would truncate a log file that standard error goes to. Its
    # last line names the exe.
    windows_exe=$(scripts/build-windows.sh | tee >(cat >&2) | tail -n1)
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
done

status=0
sandbox_dir=$(mktemp -d /tmp/client_robot_test.XXXXXX)
cluster_dir=$(mktemp -d /tmp/client_robot_cluster.XXXXXX)
cluster_starter=
export ROBOT_SANDBOX_DIR=$sandbox_dir
ROBOT_SANDBOX_PORT=$(scripts/free-port.sh)
export ROBOT_SANDBOX_PORT
# Wine keeps its Windows directory tree in the build tree, apart from the user's own; it
# needs neither Mono nor Gecko (whose installers would wait for a click).
export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
export ROBOT_PROMETHEUS_DIR=$sandbox_dir/prometheus
cleanup() {
  scripts/prometheus-sandbox.sh stop || true
  # A cluster still starting is waited for, so that stop finds every node.
  [[ -z "$cluster_starter" ]] || wait "$cluster_starter" 2>/dev/null || true
  ROBOT_CLUSTER_DIR=$cluster_dir scripts/db-cluster.sh stop || true
  rm -rf "$cluster_dir" "$cluster_dir.log"
  scripts/db-sandbox.sh stop || true
  rm -rf "$sandbox_dir"
  # Wine's server outlives its last program for a few seconds: end it now.
  [[ -z "$windows_exe" ]] || /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# The cluster takes a minute or so to start (two full state transfers): meanwhile the
# fuzz pass runs.
ROBOT_CLUSTER_DIR=$cluster_dir scripts/db-cluster.sh start >"$cluster_dir.log" 2>&1 &
cluster_starter=$!

fuzz_seconds=${TEST_FUZZ_SECONDS:-20}
if [[ $fuzz_seconds -gt 0 ]]; then
  scripts/fuzz.sh "$fuzz_seconds" || status=1
fi

scripts/db-sandbox.sh start
scripts/prometheus-sandbox.sh start
set -a
# shellcheck disable=SC1091
source "$sandbox_dir/env"
# shellcheck disable=SC1091
source "$ROBOT_PROMETHEUS_DIR/env"
set +a

if wait "$cluster_starter"; then
  cat "$cluster_dir.log"
  # Read by the cluster tests themselves: its ROBOT_DB_* are the cluster's, not the sandbox's.
  export ROBOT_TEST_CLUSTER_ENV=$cluster_dir/env
else
  cat "$cluster_dir.log" >&2
  echo "test.sh: the Galera cluster did not start; the cluster tests cannot run" >&2
  status=1
fi
cluster_starter=

if [[ -n "$windows_exe" ]]; then
  # Creates Wine's prefix once, before tests start Windows programs in parallel; and the
  # program must at least start.
  /usr/lib/wine/wine64 "$windows_exe" -h 2>/dev/null || { echo "test.sh: client_robot.exe -h failed under Wine" >&2; status=1; }
  # Then one Wine server for the whole run, until cleanup ends it, writing to a log of its
  # own; its helper processes start with the next program, which gives them no output to
  # inherit either. Otherwise a test's program that found no server running would start
  # one, and with it the helpers, all of them writing into what the test reads as the
  # program's standard error, and holding it open after the program has ended.
  /usr/lib/wine/wineserver -w
  if /usr/lib/wine/wineserver -p >"$sandbox_dir/wineserver.log" 2>&1; then
    /usr/lib/wine/wine64 "$windows_exe" -h >/dev/null 2>&1 || true
  else
    echo "test.sh: Wine's server did not start" >&2
    status=1
  fi
fi
windows_program_tested=false
cluster_tested=false
for preset in $presets; do
  echo "test.sh: running the tests of the $preset build"
  # The cluster tests take minutes; once, in the first Linux build, is enough.
  only_once=()
  if [[ $preset != windows ]]; then
    $cluster_tested && only_once=(-LE cluster)
    cluster_tested=true
  fi
  if [[ -n "$windows_exe" && $preset != windows ]] && ! $windows_program_tested; then
    # The first Linux build's integration tests also run the Windows program under Wine.
    ROBOT_TEST_WINDOWS_EXE=$windows_exe ROBOT_TEST_WINE=/usr/lib/wine/wine64 \
      ctest --preset "$preset" -j "$(nproc)" --timeout 300 "${only_once[@]}" "$@" || status=1
    windows_program_tested=true
  else
    ctest --preset "$preset" -j "$(nproc)" --timeout 300 "${only_once[@]}" "$@" || status=1
  fi
done
exit "$status"
