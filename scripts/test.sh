#!/usr/bin/env bash
# Installs what is missing, builds the dev preset, the asan preset (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, which fail a test on any report; the same build holds
# the libFuzzer targets) and the Windows version (scripts/build-windows.sh), and runs
# every test with ctest in each build (the Windows unit tests under Wine), against a
# throwaway MariaDB on a free loopback port (scripts/db-sandbox.sh) and a throwaway
# Prometheus server for the metrics tests (scripts/prometheus-sandbox.sh). The first
# Linux build's integration tests also run the Windows program under Wine against that
# server (the WindowsProgramTest cases). A three-node Galera cluster behind haproxy
# (scripts/db-cluster.sh) serves the cluster tests (label `cluster`), which run once, in
# the first Linux build. A short fuzz pass runs every fuzz target of the asan build.
# Exits non-zero when any test failed, and ends with a table of its phases' times.
#
# What waits rather than computes runs beside what computes: the servers start and the
# later builds' packages are installed while the first build compiles, the Windows build
# compiles beside the Linux ones at the lowest priority, and the cluster tests (mostly
# failure-detector time-outs) run while the asan build compiles. Every build has ended
# before the other tests start. The output of a phase that runs in the background is
# shown whole when it ends.
#
#   scripts/test.sh [ctest arguments]     e.g. scripts/test.sh -R Replay
# TEST_PRESETS="dev" limits the run to one build ("dev-ci asan windows" by default:
# dev-ci is the dev build compiled as unity files, five times faster than file by file;
# without "windows" the Windows build and its tests are skipped). TEST_FUZZ_SECONDS sets each fuzz
# target's time (default 10; 0 skips the pass, which also needs the asan build).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

presets=${TEST_PRESETS:-dev-ci asan windows}
fuzz_seconds=${TEST_FUZZ_SECONDS:-10}
has_preset() { [[ " $presets " == *" $1 "* ]]; }
linux_presets=()
for preset in $presets; do
  [[ $preset == windows ]] || linux_presets+=("$preset")
done
jobs=$(nproc)

# --- phases --------------------------------------------------------------------------
# Each phase is timed; those that run in the background write their output to a log of
# their own, shown when they are awaited.
logs=$(mktemp -d /tmp/client_robot_test_logs.XXXXXX)
run_began=$EPOCHSECONDS
phase_names=()
declare -A phase_began phase_ended phase_status phase_pid

phase_record_start() {
  phase_names+=("$1")
  phase_began[$1]=$EPOCHSECONDS
  echo "test.sh: phase $1 begins ($((EPOCHSECONDS - run_began)) s)" >&2
}

# run_phase NAME COMMAND...: in the foreground; its status is returned.
run_phase() {
  local name=$1 status=0
  shift
  phase_record_start "$name"
  # Shown as it comes, and kept for the account of failures at the end.
  "$@" 2>&1 | tee "$logs/$name.log" || status=${PIPESTATUS[0]}
  phase_ended[$name]=$EPOCHSECONDS
  phase_status[$name]=$status
  return "$status"
}

# spawn_phase NAME COMMAND...: in the background, its output in a log of its own.
spawn_phase() {
  local name=$1
  shift
  phase_record_start "$name"
  (
    status=0
    "$@" >"$logs/$name.log" 2>&1 </dev/null || status=$?
    echo "$EPOCHSECONDS $status" >"$logs/$name.end"
    exit "$status"
  ) &
  phase_pid[$name]=$!
}

# await_phase NAME: waits for a background phase, shows its output and returns its status.
await_phase() {
  local name=$1 ended status
  wait "${phase_pid[$name]}" 2>/dev/null || true
  phase_pid[$name]=
  if read -r ended status <"$logs/$name.end" 2>/dev/null; then
    phase_ended[$name]=$ended
  else
    phase_ended[$name]=$EPOCHSECONDS
    status=1
  fi
  phase_status[$name]=$status
  echo "test.sh: --- output of phase $name ---"
  cat "$logs/$name.log"
  echo "test.sh: --- end of phase $name (status $status) ---"
  return "$status"
}

print_phases() {
  local name
  echo
  echo "test.sh: phases (seconds from the start)"
  printf '  %-22s %6s %6s %9s  %s\n' phase start end duration status
  for name in "${phase_names[@]}"; do
    local began=${phase_began[$name]} ended=${phase_ended[$name]:-}
    if [[ -z $ended ]]; then
      printf '  %-22s %6d %6s %9s  %s\n' "$name" $((began - run_began)) - - "not finished"
    else
      printf '  %-22s %6d %6d %9d  %s\n' "$name" $((began - run_began)) $((ended - run_began)) \
        $((ended - began)) "${phase_status[$name]}"
    fi
  done
  printf '  %-22s %6s %6d\n' total "" $((EPOCHSECONDS - run_began))
  print_failures
}

# The end of a long run is what a reader (or a CI page showing only its tail) sees first:
# each failed phase's failed tests and their first assertions are repeated there.
print_failures() {
  local name log
  for name in "${phase_names[@]}"; do
    [[ ${phase_status[$name]:-0} != 0 ]] || continue
    log=$logs/$name.log
    [[ -f $log ]] || continue
    echo
    echo "test.sh: phase $name failed (status ${phase_status[$name]}); from its output:"
    # Runs from the exit trap under `set -e`: a search that finds nothing must not end it.
    {
      grep -E -A 8 ': Failure\r?$' "$log" | head -n 80 || true
      sed -n '/The following tests FAILED:/,$p' "$log" | head -n 40 || true
    } | sed 's/^/  /' || true
    tail -n 5 "$log" | sed 's/^/  (end) /' || true
  done
  # A phase that lets a test try twice passes with it; what its first attempt said stays
  # in sight, so that a fault which comes and goes is not lost.
  for name in "${phase_names[@]}"; do
    [[ ${phase_status[$name]:-1} == 0 ]] || continue
    log=$logs/$name.log
    [[ -f $log ]] && grep -q -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" || continue
    echo
    echo "test.sh: phase $name passed, with tests that failed once first:"
    {
      grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" | head -n 10 || true
      grep -E -A 12 ': Failure\r?$' "$log" | head -n 80 || true
    } | sed 's/^/  /' || true
  done
}

# --- servers -------------------------------------------------------------------------
sandbox_dir=$(mktemp -d /tmp/client_robot_test.XXXXXX)
cluster_dir=$(mktemp -d /tmp/client_robot_cluster.XXXXXX)
export ROBOT_SANDBOX_DIR=$sandbox_dir
ROBOT_SANDBOX_PORT=$(scripts/free-port.sh)
export ROBOT_SANDBOX_PORT
export ROBOT_PROMETHEUS_DIR=$sandbox_dir/prometheus
# Wine keeps its Windows directory tree in the build tree, apart from the user's own; it
# needs neither Mono nor Gecko (whose installers would wait for a click).
export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
wine_started=false

start_servers() {
  scripts/db-sandbox.sh start
  scripts/prometheus-sandbox.sh start
}

cleanup() {
  local name
  # Background phases still running (after a failure) end first: a server stop must find
  # every server they started.
  for name in "${phase_names[@]}"; do
    [[ -n ${phase_pid[$name]:-} ]] || continue
    wait "${phase_pid[$name]}" 2>/dev/null || true
  done
  scripts/prometheus-sandbox.sh stop || true
  ROBOT_CLUSTER_DIR=$cluster_dir scripts/db-cluster.sh stop || true
  rm -rf "$cluster_dir"
  scripts/db-sandbox.sh stop || true
  rm -rf "$sandbox_dir"
  # Wine's server outlives its last program for a few seconds: end it now.
  ! $wine_started || /usr/lib/wine/wineserver -k 2>/dev/null || true
  print_phases
  rm -rf "$logs"
}
trap cleanup EXIT
# Stopped by a signal, the servers are stopped all the same.
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the run -------------------------------------------------------------------------
status=0
first_linux=${linux_presets[0]:-}
# What the first build and the servers need is installed first. What only the later builds
# need (the sanitizer build's clang, the Windows build's MinGW-w64) is installed while the
# first build compiles: unpacking packages mostly waits on the disk. What only the tests
# need (Wine, the browser: most of the bytes) comes after that, while the later builds
# compile. Only one installation runs at a time.
later_packages=()
test_packages=()
asan_packages=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
first_packages=()
if has_preset asan; then
  if [[ $first_linux == asan ]]; then
    first_packages+=("${asan_packages[@]}")
  else
    later_packages+=("${asan_packages[@]}")
  fi
fi
if has_preset windows; then
  later_packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest)
  test_packages+=(wine64)
fi
# Headless Chromium and a font for its text: the first Linux build's browser tests open
# the HTML report in it, after every build.
[[ -n $first_linux ]] && test_packages+=(chromium fonts-dejavu-core)
run_phase dependencies scripts/install-deps.sh "${first_packages[@]}"
# The later builds' packages, then the tests'; a file says when the builds' are in.
install_later_packages() {
  local installed=0
  if ((${#later_packages[@]} > 0)); then
    scripts/install-deps.sh "${later_packages[@]}" || installed=$?
  fi
  echo "$EPOCHSECONDS $installed" >"$logs/build-dependencies.end"
  ((installed == 0)) || return "$installed"
  ((${#test_packages[@]} == 0)) || scripts/install-deps.sh "${test_packages[@]}"
}
if ((${#later_packages[@]} + ${#test_packages[@]} > 0)); then
  spawn_phase more-dependencies install_later_packages
fi
# The wait for the later builds' packages, in the parent or in a background phase (which
# cannot wait for its sibling): by the file that the installation writes.
build_dependencies_installed() {
  [[ -n ${phase_pid[more-dependencies]:-} ]] || return 0
  until [[ -f $logs/build-dependencies.end || -f $logs/more-dependencies.end ]]; do sleep 1; done
  [[ -f $logs/build-dependencies.end ]] || { echo "test.sh: the packages of the later builds were not installed" >&2; return 1; }
  local ended installed
  read -r ended installed <"$logs/build-dependencies.end"
  [[ $installed == 0 ]] || { echo "test.sh: the packages of the later builds were not installed" >&2; return 1; }
}
# The parent's wait for the whole installation, before the tests.
await_more_dependencies() {
  [[ -n ${phase_pid[more-dependencies]:-} ]] || return 0
  await_phase more-dependencies
}

spawn_phase servers start_servers
ROBOT_CLUSTER_DIR=$cluster_dir spawn_phase cluster-start scripts/db-cluster.sh start
# The Windows build compiles beside the Linux ones, at the lowest priority: the Linux builds
# lead to the cluster tests and the sanitizer tests, and the cluster's nodes must not
# starve (see below). It takes the cores once they are built.
build_windows() {
  build_dependencies_installed && nice -n 19 scripts/build-windows.sh
}
has_preset windows && spawn_phase windows-build build_windows

build_linux() {  # build_linux PRESET [NICENESS]
  cmake --preset "$1" >/dev/null
  nice -n "${2:-0}" cmake --build --preset "$1" -j "$jobs"
}

if [[ -n $first_linux ]]; then
  run_phase "$first_linux-build" build_linux "$first_linux" || status=1
fi

cluster_ready=false
await_phase servers || { echo "test.sh: the sandbox servers did not start" >&2; exit 1; }
set -a
# shellcheck disable=SC1091
source "$sandbox_dir/env"
# shellcheck disable=SC1091
source "$ROBOT_PROMETHEUS_DIR/env"
set +a
if await_phase cluster-start; then
  cluster_ready=true
else
  echo "test.sh: the Galera cluster did not start; the cluster tests cannot run" >&2
  status=1
fi

# The cluster tests wait on the cluster's time-outs far more than they compute: they run
# while the next build compiles. The cluster stops when they end: its nodes, haproxy and
# haproxy's checks (a mariadb client every two seconds for each node) would otherwise take
# their share of the processor to the end of the run.
cluster_tests() {
  local tests_status=0
  ROBOT_TEST_CLUSTER_ENV=$cluster_dir/env ctest --preset "$first_linux" --timeout 300 \
    -L cluster "$@" || tests_status=$?
  ROBOT_CLUSTER_DIR=$cluster_dir scripts/db-cluster.sh stop || true
  return "$tests_status"
}
if [[ -n $first_linux ]] && $cluster_ready && [[ ${phase_status[$first_linux-build]} -eq 0 ]]; then
  spawn_phase cluster-tests cluster_tests "$@"
fi
# Below the cluster's nodes in priority: a node starved of the processor misses its
# failure detector's keep-alives, and the cluster then loses members the tests never
# killed (seen once in five runs at full priority).
build_dependencies_installed || status=1
for preset in "${linux_presets[@]:1}"; do
  run_phase "$preset-build" build_linux "$preset" 10 || status=1
done

# Before the other tests: they load the machine, and a cluster's failure detector must
# not meet the ones that load every core on purpose.
if [[ -n ${phase_pid[cluster-tests]:-} ]]; then
  await_phase cluster-tests || status=1
fi

# The tests that kill and start a MariaDB of their own run in one Linux build: the sanitizer
# build where there is one, as it also checks the memory of every reconnection. Most of
# their processor time is the server's, which a second build would spend again.
restart_preset=${linux_presets[0]:-}
has_preset asan && restart_preset=asan
# The tests that copy at scale (thousands of elements, tens of thousands of rows, a dozen
# runs of one table, pods side by side) run in the first Linux build only: their code paths
# also run, smaller, in the other builds' tests, and a second build spent their processor
# time again while the timing tests beside them waited (a slow template read, slots let go).
scale_tests='\.NullCopiesTest\.EveryCopy|\.ElementSelectionTest\.(Pattern|Watch)|\.KubernetesJobTest\.ThePods|\.RemoveCopiesTest\.LongWork'
# A test that judges where one connection stops keeping up needs the machine to itself as
# nearly as it can be had: it runs in a phase of its own, after the others.
quiet_tests='integration\.KeptUpTest\.'
# ctest of one Linux build, but for the cluster tests and those that load every core. The
# tests that open pages in headless Chromium (label `browser`) run in the first Linux build
# only: the page is the same in every build, and a browser costs seconds of processor time.
linux_tests() {
  local preset=$1 excluded='cluster|load' skipped=$quiet_tests
  shift
  [[ $preset == "$first_linux" ]] || excluded='cluster|load|browser'
  [[ $preset == "$first_linux" ]] || skipped+="|$scale_tests"
  # The sanitizer build's tests wait more than they compute (on servers, and on children
  # slowed by the sanitizers): one more at a time than there are cores.
  local at_once=$jobs
  [[ $preset == asan ]] && at_once=$((jobs + 1))
  [[ $preset == "$restart_preset" ]] || skipped+='|/ServerRestartTest\.'
  ctest --preset "$preset" -j "$at_once" --timeout 300 -LE "$excluded" -E "$skipped" "$@"
}
# The Windows build, below every other phase in priority, ends before the tests: compiling
# beside them, even at the lowest priority, made timing tests fail (a progress line's
# interval, slots let go under the sanitizers).
windows_built=false
await_more_dependencies || status=1
if has_preset windows; then
  if await_phase windows-build; then windows_built=true; else status=1; fi
fi

# The Linux builds' tests run one build after the other, each with as many tests at once as
# there are cores (most of a test's time is spent waiting for servers, sockets and child
# processes). Run at once, the two builds' tests together slowed the sanitizer build's
# start-ups past what its timing tests allow (a template read over 200 ms, slots let go
# before the first connection). Each scratch database is named after its test process. The
# Windows program's cases skip themselves here; they run once the program is started.
if [[ -n $first_linux && ${phase_status[$first_linux-build]} -eq 0 ]]; then
  echo "test.sh: running the tests of the $first_linux build"
  run_phase "$first_linux-tests" linux_tests "$first_linux" "$@" || status=1
fi
for preset in "${linux_presets[@]:1}"; do
  [[ ${phase_status[$preset-build]} -eq 0 ]] || continue
  echo "test.sh: running the tests of the $preset build"
  run_phase "$preset-tests" linux_tests "$preset" "$@" || status=1
done
# The fuzz pass computes while the Windows program's tests mostly wait on Wine, and then
# beside the load tests; its 12 targets at 10 s each, two at a time, end about when they do.
if has_preset asan && [[ $fuzz_seconds -gt 0 && ${phase_status[asan-build]} -eq 0 ]]; then
  spawn_phase fuzz nice -n 10 scripts/fuzz.sh "$fuzz_seconds"
fi

windows_exe=
$windows_built && windows_exe=$(tail -n1 "$logs/windows-build.log")

start_wine() {
  # Creates Wine's prefix once, before tests start Windows programs in parallel; and the
  # program must at least start.
  /usr/lib/wine/wine64 "$windows_exe" -h >/dev/null 2>&1 ||
    { echo "test.sh: client_robot.exe -h failed under Wine" >&2; return 1; }
  # Then one Wine server for the whole run, until cleanup ends it, writing to a log of its
  # own; its helper processes start with the next program, which gives them no output to
  # inherit either. Otherwise a test's program that found no server running would start
  # one, and with it the helpers, all of them writing into what the test reads as the
  # program's standard error, and holding it open after the program has ended.
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p >"$sandbox_dir/wineserver.log" 2>&1 ||
    { echo "test.sh: Wine's server did not start" >&2; return 1; }
  /usr/lib/wine/wine64 "$windows_exe" -h >/dev/null 2>&1 || true
}
if [[ -n $windows_exe ]]; then
  wine_started=true
  run_phase wine-start start_wine || { status=1; windows_exe=; }
fi
if [[ -n $windows_exe ]]; then
  # The first Linux build's integration tests run the Windows program under Wine against
  # the sandbox; then the Windows build's own tests run under Wine.
  if [[ -n $first_linux && ${phase_status[$first_linux-build]} -eq 0 ]]; then
    # A test whose program fails under Wine gets a second attempt, as the suites below do:
    # under load, about one start of a Wine program in 350 fails before the program runs
    # ("wine: failed to map the shared user data").
    ROBOT_TEST_WINDOWS_EXE=$windows_exe ROBOT_TEST_WINE=/usr/lib/wine/wine64 \
      run_phase windows-program-tests ctest --preset "$first_linux" -j "$jobs" --timeout 300 \
      --repeat until-pass:2 -R 'WindowsProgramTest' "$@" || status=1
  fi
  echo "test.sh: running the tests of the windows build"
  # Each suite is one Wine process. Once in a fresh-machine run, one of them ended within
  # 0.04 s with no output at all, while the fuzz pass loaded the machine; it passed in
  # every run since. A suite that fails twice fails the run. The longest takes 20 s.
  run_phase windows-tests ctest --preset windows -j "$jobs" --timeout 120 \
    --repeat until-pass:2 "$@" || status=1
fi

# After every other test, beside the fuzz pass only: where one connection stops keeping up.
if [[ -n $first_linux && ${phase_status[$first_linux-build]} -eq 0 ]]; then
  run_phase quiet-tests ctest --preset "$first_linux" --timeout 300 -R "$quiet_tests" "$@" ||
    status=1
fi

# After every test that times things, beside the fuzz pass only: these load every core on
# purpose (label `load`), and a busy machine is what they test under.
if [[ -n $first_linux && ${phase_status[$first_linux-build]} -eq 0 ]]; then
  run_phase load-tests ctest --preset "$first_linux" --timeout 300 -L load "$@" || status=1
fi

if [[ -n ${phase_pid[fuzz]:-} ]]; then
  await_phase fuzz || status=1
fi
exit "$status"
