#!/usr/bin/env bash
# Installs what is missing, builds the dev preset, starts a throwaway MariaDB on a
# free loopback port, runs every test with ctest, and stops that server again.
# Exits with ctest's status.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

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

status=0
ctest --preset dev -j "$(nproc)" --timeout 300 "$@" || status=$?
exit "$status"
