#!/usr/bin/env bash
# The commands that README.md and docs/manual.md print still work as printed: every
# fenced `sh` block of those files carries a marker on the line before it, and each block
# marked runnable is run against the sandbox MariaDB, in a database of its own holding the
# alarm table and the sample alarms.
#
#   tests/scripts/doc_commands_test.sh CLIENT_ROBOT_BINARY
#
# Markers (an HTML comment on the line right before the opening fence):
#   <!-- runnable -->                 the block runs as one bash script (set -e): exports
#                                     carry from line to line; it must end with status 0
#   <!-- runnable: OPTION; ... -->    the same, with options:
#       interrupt S         each command line runs on its own and gets SIGINT (Ctrl-C)
#                           after S seconds unless it ended first; it passes when it
#                           ended with the expected status or was stopped so, and
#                           then wrote its summary without failed copies (when it was
#                           given -count, -duration, -progress or -metrics)
#       status N            the expected exit status (default 0)
#   Under either, a command given -progress must show a progress line (one that ends before
#   its first line shows nothing of what the option does).
#       free port P         the number P in the block is replaced by a free loopback port
#       empty table         the database holds the alarm table without the sample alarms
#   <!-- not runnable: REASON -->     the block is not run; the reason says why
#
# A block runs in a scratch directory that looks like a checkout after the demo:
# build/release/client_robot is the program under test (also on PATH as client_robot),
# conf/ and sql/ are the checkout's, .sandbox/env names the block's database, and the
# connection variables of that file are already exported.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $# -eq 1 && -x $1 ]] || { echo "usage: $0 CLIENT_ROBOT_BINARY" >&2; exit 2; }
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
documents=${DOC_COMMANDS_FILES:-"$root/README.md $root/docs/manual.md"}

if [[ -z ${ROBOT_TEST_MARIADB_CNF:-} || -z ${ROBOT_DB_PASSWORD_FILE:-} ]]; then
  [[ -z ${CI:-} ]] || { echo "FAIL: no sandbox MariaDB under CI" >&2; exit 1; }
  echo "skipped: no sandbox MariaDB (scripts/db-sandbox.sh start, then source its env)"
  exit 77
fi

work=$(mktemp -d /tmp/client_robot_doc_commands.XXXXXX)
databases=()
admin() { mariadb --defaults-file="$ROBOT_TEST_MARIADB_CNF" -N -B "$@"; }
cleanup() {
  local database
  for database in "${databases[@]}"; do admin -e "DROP DATABASE IF EXISTS \`$database\`" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL ($1): $2" >&2
  failures=$((failures + 1))
}

# The blocks of one document, as files NNN.sh beside NNN.where (document:line) and
# NNN.marker (the marker's text, or nothing when the block has none).
extract() {
  awk -v out="$work/blocks" -v doc="$1" -v name="${1#"$root"/}" '
    !inside && /^```sh[[:space:]]*$/ {
      inside = 1
      n = ENVIRON["block_count"] + (++count)
      base = sprintf("%s/%03d", out, n)
      printf "%s:%d\n", name, NR > (base ".where")
      printf "%s", previous_marker > (base ".marker")
      printf "" > (base ".sh")
      next
    }
    inside && /^```[[:space:]]*$/ { inside = 0; close(base ".sh"); close(base ".where"); close(base ".marker"); previous_marker = ""; next }
    inside { print > (base ".sh"); next }
    {
      if (match($0, /^<!-- (not )?runnable(:[^>]*)? -->[[:space:]]*$/)) previous_marker = $0
      else if ($0 !~ /^[[:space:]]*$/) previous_marker = ""
    }
    END { print count + 0 > (out "/count") }
  ' "$1"
}

mkdir -p "$work/blocks"
block_count=0
for document in $documents; do
  [[ -f $document ]] || { fail "$document" "no such file"; continue; }
  block_count=$block_count extract "$document"
  block_count=$((block_count + $(<"$work/blocks/count")))
done

# The scratch checkout.
mkdir -p "$work/tree/build/release" "$work/tree/.sandbox" "$work/bin"
ln -s "$binary" "$work/tree/build/release/client_robot"
ln -s "$binary" "$work/bin/client_robot"
ln -s "$root/conf" "$work/tree/conf"
ln -s "$root/sql" "$work/tree/sql"
sandbox_dir=$(dirname "$ROBOT_TEST_MARIADB_CNF")
[[ -d $sandbox_dir/tls ]] && ln -s "$sandbox_dir/tls" "$work/tree/.sandbox/tls"

# prepare_database NAME EMPTY: a fresh database with the alarm table, and the sample
# alarms unless EMPTY is yes; writes .sandbox/env naming it.
prepare_database() {
  databases+=("$1")
  admin -e "DROP DATABASE IF EXISTS \`$1\`; CREATE DATABASE \`$1\` CHARACTER SET utf8mb4" &&
    admin "$1" <"$root/sql/alarm.sql" || return 1
  if [[ $2 != yes ]]; then admin "$1" <"$root/sql/sample_alarms.sql" || return 1; fi
  (umask 077 && cat >"$work/tree/.sandbox/env") <<ENV
ROBOT_DB_HOST=${ROBOT_DB_HOST:-127.0.0.1}
ROBOT_DB_PORT=${ROBOT_DB_PORT:-33066}
ROBOT_DB_USER=${ROBOT_DB_USER:-root}
ROBOT_DB_NAME=$1
ROBOT_DB_PASSWORD_FILE=$ROBOT_DB_PASSWORD_FILE
ROBOT_TEST_MARIADB_CNF=$ROBOT_TEST_MARIADB_CNF
ROBOT_TEST_TLS_CA=${ROBOT_TEST_TLS_CA:-}
ROBOT_TEST_TLS_OTHER_CA=${ROBOT_TEST_TLS_OTHER_CA:-}
ROBOT_TEST_TLS_USER=${ROBOT_TEST_TLS_USER:-}
ENV
}

# in_tree COMMAND...: runs COMMAND in the scratch checkout with the block's environment,
# in a process group of its own so that a stop reaches whatever the block started.
in_tree() {
  # shellcheck disable=SC1091  # written by prepare_database
  (cd "$work/tree" && set -a && . .sandbox/env && set +a &&
    PATH="$work/bin:$PATH" exec "$@")
}

# shows_progress COMMANDS: true unless COMMANDS give -progress and the output ($output)
# holds no progress line.
shows_progress() {
  grep -qE -- '(^|[[:space:]])-progress[[:space:]]' <<<"$1" || return 0
  grep -q '^progress: ' "$output"
}

# run_block N: runs block N as its marker asks; prints nothing when it passes.
run_block() {
  local base where marker options
  base=$work/blocks/$(printf %03d "$1")
  where=$(<"$base.where")
  marker=$(<"$base.marker")
  case $marker in
    "") fail "$where" "sh block without a marker (<!-- runnable --> or <!-- not runnable: why -->)"; return ;;
    "<!-- not runnable:"*)
      [[ $marker =~ ^'<!-- not runnable:'[[:space:]]*[^[:space:]] ]] || fail "$where" "not runnable without a reason"
      return ;;
    "<!-- not runnable -->") fail "$where" "not runnable without a reason"; return ;;
  esac
  options=${marker#<!-- runnable}
  options=${options%-->*}
  options=${options#:}
  local interrupt="" status=0 empty=no option
  local script
  script=$(<"$base.sh")
  IFS=';' read -ra parts <<<"$options"
  for option in "${parts[@]}"; do
    option=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$option")
    case $option in
      "") ;;
      "interrupt "*s) interrupt=${option#interrupt }; interrupt=${interrupt%s} ;;
      "status "[0-9]*) status=${option#status } ;;
      "free port "[0-9]*)
        local port
        port=$("$root/scripts/free-port.sh")
        script=${script//${option#free port }/$port} ;;
      "empty table") empty=yes ;;
      *) fail "$where" "unknown marker option \"$option\""; return ;;
    esac
  done
  prepare_database "client_robot_doc_$$_$1" "$empty" || { fail "$where" "cannot prepare the database"; return; }

  local output=$work/output got
  if [[ -z $interrupt ]]; then
    got=0
    in_tree timeout -k 10 -s INT 60 bash -e -c "$script" >"$output" 2>&1 </dev/null || got=$?
    [[ $got -eq $status ]] || fail "$where" "the block exited with status $got, not $status: $(tail -n 20 "$output")"
    shows_progress "$script" || fail "$where" "the block gives -progress but shows no progress line: $(tail -n 20 "$output")"
    return
  fi
  # One command a line; a line ending in a backslash goes on on the next one.
  local line command=""
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line == *\\ ]]; then command+="${line%\\} "; continue; fi
    command+=$line
    if [[ $command =~ ^[[:space:]]*(#.*)?$ ]]; then command=""; continue; fi
    got=0
    in_tree timeout -k 10 -s INT "$interrupt" bash -c "$command" >"$output" 2>&1 </dev/null || got=$?
    # 124: still running after S seconds, and stopped by the interrupt.
    if [[ $got -ne $status && $got -ne 124 ]]; then
      fail "$where" "\"$command\" exited with status $got, not $status: $(tail -n 20 "$output")"
    elif [[ $got -eq 124 ]] && ! grep -q '^summary: ' "$output" && grep -q -- '-count\|-duration\|-progress\|-metrics' <<<"$command"; then
      fail "$where" "\"$command\" wrote no summary when Ctrl-C stopped it: $(tail -n 20 "$output")"
    elif [[ $got -eq 124 ]] && grep -q '^  copies failed: [1-9]' "$output"; then
      fail "$where" "\"$command\" failed copies: $(tail -n 20 "$output")"
    elif ! shows_progress "$command"; then
      fail "$where" "\"$command\" gives -progress but ended before its first progress line: $(tail -n 20 "$output")"
    fi
    command=""
  done <<<"$script"
}

for ((n = 1; n <= block_count; n++)); do run_block "$n"; done

[[ $block_count -gt 0 ]] || fail "documents" "no sh block found in $documents"
[[ $failures -eq 0 ]] || exit 1
echo "documented commands: $block_count block(s) checked"
