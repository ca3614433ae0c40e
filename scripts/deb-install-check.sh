#!/usr/bin/env bash
# Installs the Debian package on this machine as a user would, checks what it installed,
# and removes it again; meant for a fresh Debian root, where scripts/fresh-machine-check.sh
# runs it (as root) with a package built in another fresh root.
#
#   scripts/deb-install-check.sh DEB ENV
#
# DEB is the client_robot_<version>_amd64.deb to install; ENV a sandbox env file
# (scripts/db-sandbox.sh) of a MariaDB reachable from here that holds the sample alarms,
# with the sandbox's password file beside it. In order:
#   - apt-get install ./DEB pulls every package of its Depends;
#   - client_robot -h prints the usage text with status 0; man client_robot shows the page;
#   - client_robot replays against that MariaDB for a few seconds, with the sample
#     settings file of the package, until SIGINT, and writes no failed statement;
#   - apt-get remove takes away every file of the package; purging it and the packages it
#     pulled (apt-get autoremove --purge) leaves this machine's file list exactly as it
#     was before the install (logs, caches and apt's own state aside).
# Exits non-zero, naming what failed, at the first check that fails.
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 DEB ENV" >&2; exit 2; }
deb=$(realpath "$1")
env_file=$(realpath "$2")
replay_seconds=${DEB_CHECK_REPLAY_SECONDS:-3}

say() { echo "deb-install-check: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "needs root (apt-get install)"
[[ -f $deb && -f $env_file ]] || die "no file $deb or $env_file"
export DEBIAN_FRONTEND=noninteractive
package=$(dpkg-deb --field "$deb" Package)
depends=$(dpkg-deb --field "$deb" Depends)

# Every file and directory of this machine, but for what the kernel, logs, caches and
# package managers' bookkeeping change by themselves.
file_list() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /work -o -path /var/log -o -path /var/cache -o -path /var/lib/apt \
    -o -path '/var/lib/dpkg/*-old' \) -prune -o -print | LC_ALL=C sort
}

installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

# The package names of the Depends field (first of each alternative).
mapfile -t needed < <(tr ',' '\n' <<<"$depends" | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g; /^$/d')

# The tools of the checks themselves come first, so that the lists compare the package
# alone: man-db for `man`.
apt-get update -qq
apt-get install -y -qq --no-install-recommends man-db >/dev/null
before=$(mktemp)
after=$(mktemp)
file_list >"$before"
missing_before=()
for name in "${needed[@]}"; do installed "$name" || missing_before+=("$name"); done

say "installing ${deb##*/} ($package; Depends: $depends)"
(cd "${deb%/*}" && apt-get install -y -qq --no-install-recommends "./${deb##*/}") >/dev/null ||
  die "apt-get install ./${deb##*/}"
installed "$package" || die "$package is not installed after apt-get install"
for name in "${needed[@]}"; do installed "$name" || die "dependency $name was not installed"; done
say "apt-get pulled: ${missing_before[*]:-nothing (all were there)}"

[[ $(command -v client_robot) == /usr/bin/client_robot ]] || die "client_robot is not /usr/bin/client_robot"
for file in /usr/share/client_robot/client_robot.json /usr/share/client_robot/alarm.sql \
  /usr/share/client_robot/sample_alarms.sql /usr/share/man/man1/client_robot.1.gz \
  "/usr/share/doc/$package/copyright"; do
  [[ -f $file ]] || die "$file is missing"
done

usage=$(client_robot -h 2>&1) || die "client_robot -h exited with status $?"
grep -q '^Usage of client_robot:' <<<"$usage" || die "client_robot -h printed: $usage"
say "client_robot -h: ${usage%%$'\n'*}"

page=$(MANPAGER=cat MANWIDTH=80 man client_robot 2>&1) || die "man client_robot: $page"
for heading in NAME SYNOPSIS OPTIONS ENVIRONMENT 'EXIT STATUS' FILES; do
  grep -q "^$heading" <<<"$page" || die "man client_robot has no $heading section"
done
grep -q 'ROBOT_DB_PASSWORD_FILE' <<<"$page" || die "man client_robot does not name ROBOT_DB_PASSWORD_FILE"
say "man client_robot: $(grep -c '' <<<"$page") lines"

# The replay, from an empty working directory, as a user without the source tree would.
run_dir=$(mktemp -d)
status=0
(
  set -a
  # shellcheck disable=SC1090
  . "$env_file"
  set +a
  export ROBOT_DB_PASSWORD_FILE=${env_file%/*}/password
  cd "$run_dir"
  exec timeout --preserve-status -s INT "$replay_seconds" \
    client_robot -c /usr/share/client_robot/client_robot.json >"$run_dir/stdout" 2>"$run_dir/stderr"
) || status=$?
[[ $status -eq 130 ]] || {
  cat "$run_dir/stderr" >&2
  die "client_robot ended with status $status before SIGINT (130 expected)"
}
[[ ! -s $run_dir/stdout ]] || { head -n 20 "$run_dir/stdout" >&2; die "client_robot traced failed statements"; }
say "client_robot replayed for ${replay_seconds} s and ended by SIGINT; no failed statement"
rm -rf "$run_dir"

mapfile -t files < <(dpkg-query -L "$package" | while read -r path; do [[ -d $path ]] || echo "$path"; done)
apt-get remove -y -qq "$package" >/dev/null || die "apt-get remove $package"
for path in "${files[@]}"; do
  [[ ! -e $path && ! -L $path ]] || die "$path is left after apt-get remove"
done
say "apt-get remove: none of its ${#files[@]} files is left"

# A package without configuration files is forgotten by remove already; purge then has
# only the dependencies that nothing needs any more to take away.
state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
say "after apt-get remove, dpkg knows $package as: ${state:-nothing}"
if [[ -n $state && $state != not-installed ]]; then
  apt-get purge -y -qq "$package" >/dev/null || die "apt-get purge $package"
fi
apt-get autoremove --purge -y -qq >/dev/null || die "apt-get autoremove --purge"
for name in "${missing_before[@]}"; do
  installed "$name" && die "dependency $name is still installed after apt-get autoremove --purge"
done
file_list >"$after"
if ! diff "$before" "$after" >&2; then
  die "the file list differs from the one before the install (above: < gone, > new)"
fi
say "purged with the dependencies it pulled: the file list is the same as before the install ($(wc -l <"$after") entries)"
rm -f "$before" "$after"
say "passed"
