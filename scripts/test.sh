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

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    # A refused connection means nothing listens there.
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "test.sh: no free port found" >&2
  return 1
}

sandbox_dir=$(mktemp -d /tmp/client_robot_test.XXXXXX)
export ROBOT_SANDBOX_DIR=$sandbox_dir
ROBOT_SANDBOX_PORT=$(free_port)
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
