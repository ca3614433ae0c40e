#!/usr/bin/env bash
# Prints a TCP port on 127.0.0.1 that nothing listens on and no socket of this machine
# holds: a connection's own end counts too, since a listener cannot then bind the port.
# Ports are drawn from 20000 to 59999, which overlaps the ephemeral range, as users' do.
set -euo pipefail
tables=()
for table in /proc/net/tcp /proc/net/tcp6; do
  [[ -r $table ]] && tables+=("$table")
done
for _ in $(seq 1 200); do
  port=$((20000 + RANDOM % 40000))
  hex=$(printf '%04X' "$port")
  # The local address is the second field of /proc/net/tcp and tcp6: ADDRESS:PORT in hex.
  if ((${#tables[@]} > 0)) && awk -v p=":$hex" \
      'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' "${tables[@]}"; then
    continue
  fi
  # A refused connection means nothing listens there (also where /proc is not Linux's).
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "$port"
    exit 0
  fi
done
echo "free-port: no free port found" >&2
exit 1
