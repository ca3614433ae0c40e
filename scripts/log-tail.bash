# shellcheck shell=bash
# The last lines of a server's or tool's own log, for a script's failure message: the
# message then shows the cause on a CI page even when the log is deleted with the run.
# Sourced by the scripts that start servers (scripts/db-sandbox.sh, scripts/db-cluster.sh,
# scripts/prometheus-sandbox.sh).

# log_tail LOG [LINES [FROM]]: "LOG ends:" and its last LINES lines (default 15), each
# after "  | " on a line of its own (cut at 400 characters); or why there is nothing to
# quote. FROM, a byte offset, leaves out what the log held before (an earlier run's
# lines in a log that each start appends to). Meant for $(...), which drops the last
# newline.
log_tail() {
  local log=$1 lines=${2:-15} from=${3:-0}
  if [[ ! -e $log ]]; then
    echo "$log does not exist"
  elif [[ ! -r $log ]]; then
    echo "$log cannot be read"
  elif [[ $(stat -c %s "$log") -le $from ]]; then
    echo "$log holds nothing of this run"
  else
    echo "$log ends:"
    tail -c "+$((from + 1))" "$log" | tail -n "$lines" | cut -c1-400 | sed 's/^/  | /'
  fi
}
