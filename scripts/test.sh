#!/usr/bin/env bash
# Installs what is missing, builds the dev and asan presets, starts a throwaway
# MariaDB on a free loopback port, runs every test with ctest in both builds (the
# asan build under AddressSanitizer and UndefinedBehaviorSanitizer, which fail a test
# on any report), and stops that server again. Exits non-zero when any test failed.
#
#   scripts/test.sh [ctest arguments]     e.g. scripts/test.sh -R Replay
# TEST_PRESETS="dev" limits the run to one build. Before the tests, a short fuzz pass
# runs every fuzz target for TEST_FUZZ_SECONDS seconds (default 20; 0 skips it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
presets=${TEST_PRESETS:-dev asan}
for preset in $presets; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
done

status=0
fuzz_seconds=${TEST_FUZZ_SECONDS:-20}
if [[ $fuzz_seconds -gt 0 ]]; then
  scripts/fuzz.sh "$fuzz_seconds" || status=1
fi

sandbox_dir=$(mktemp -d /tmp/client_robot_test.XXXXXX)
export ROBOT_SANDBOX_DIR=$sandbox_dir
ROBOT_SANDBOX_PORT=$(scripts/free-port.sh)
export ROBOT_SANDBOX_PORT
cleanup() {
  scripts/db-sandbox.sh stop || true
  rm -rf "$sandbox_dir"
}
trap cleanup EXIT

scripts/db-sandbox.sh start
set -a
# shellcheck disable=SC1091
source "$sandbox_dir/env"
set +a

for preset in $presets; do
  echo "test.sh: running the tests of the $preset build"
  ctest --preset "$preset" -j "$(nproc)" --timeout 300 "$@" || status=1
done
exit "$status"
