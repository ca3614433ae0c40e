#!/usr/bin/env bash
# The manual page packaging/client_robot.1 and the manual docs/manual.md keep up with the
# program: each names every option of the usage text, every ROBOT_ variable that src/
# reads and every key of the sample settings file, and groff formats the page without a
# warning.
#   tests/scripts/manual_page_test.sh CLIENT_ROBOT_BINARY
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $# -eq 1 && -x $1 ]] || { echo "usage: $0 CLIENT_ROBOT_BINARY" >&2; exit 2; }
page=${MANUAL_PAGE:-$root/packaging/client_robot.1}
manual=${MANUAL_MARKDOWN:-$root/docs/manual.md}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The roff source of one section (.SH NAME up to the next .SH).
section() {
  awk -v name="$1" '/^\.SH / { inside = ($0 == ".SH " name || $0 == ".SH \"" name "\"") ; next } inside' "$page"
}

options=$(section OPTIONS)
usage=$("$1" -h 2>&1) || fail "-h exited with status $?"
mapfile -t names < <(sed -n 's/^  -\([^ ]*\).*/\1/p' <<<"$usage")
[[ ${#names[@]} -gt 0 ]] || fail "no option found in the usage text: $usage"
for name in "${names[@]}" h help; do
  grep -qF -- "\\-${name//-/\\-}" <<<"$options" ||
    fail "OPTIONS does not describe -$name"
done

environment=$(section ENVIRONMENT)
mapfile -t variables < <(grep -rhoE '"ROBOT_[A-Z0-9_]+"' "$root/src" | tr -d '"' | sort -u)
[[ ${#variables[@]} -gt 0 ]] || fail "no ROBOT_ variable found in src/"
for variable in "${variables[@]}"; do
  grep -qx "\.B $variable" <<<"$environment" || fail "ENVIRONMENT does not describe $variable"
done

settings=$(section "SETTINGS FILE")
mapfile -t keys < <(sed -n 's/^ *"\([A-Za-z]*\)":.*/\1/p' "$root/conf/client_robot.json")
[[ ${#keys[@]} -gt 0 ]] || fail "no key found in conf/client_robot.json"
for key in "${keys[@]}"; do
  grep -qE "^\.(B|BR|RB) (\\( )?$key( |$)" <<<"$settings" || fail "SETTINGS FILE does not name the key $key"
done

warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
[[ -z $warnings ]] || fail "groff warns about the page: $warnings"

# The manual's text of one section (## NAME up to the next ## heading), fenced blocks
# included: an option, variable or key is named in code, `-count N`, `ROBOT_DB_HOST`.
manual_section() {
  awk -v name="$1" '/^## / { inside = ($0 == "## " name); next } inside' "$manual"
}

if [[ ! -f $manual ]]; then
  fail "no manual $manual"
else
  manual_options=$(manual_section "Command line")
  for name in "${names[@]}" h; do
    grep -qF -- "\`-$name" <<<"$manual_options" || fail "$manual: Command line does not describe -$name"
  done
  grep -qF -- "\`--help\`" <<<"$manual_options" || fail "$manual: Command line does not describe --help"
  manual_environment=$(manual_section "Database connection")
  for variable in "${variables[@]}"; do
    grep -qF "\`$variable\`" <<<"$manual_environment" || fail "$manual: Database connection does not describe $variable"
  done
  manual_settings=$(manual_section "Settings file")
  for key in "${keys[@]}"; do
    grep -qF "\`$key\`" <<<"$manual_settings" || fail "$manual: Settings file does not name the key $key"
  done
fi

[[ $failures -eq 0 ]] || exit 1
echo "manual page and manual: ${#names[@]} option(s) and -h, ${#variables[@]} variables, ${#keys[@]} settings keys described"

