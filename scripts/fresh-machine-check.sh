#!/usr/bin/env bash
# Runs the CI command on a fresh Debian 12 machine: a minbase root made by debootstrap
# from this machine's own Debian sources, with nothing in it but what the project's
# scripts install. Whatever a test needs and no install step names fails here.
#
#   scripts/fresh-machine-check.sh [branch [command...]]
#
# Clones BRANCH (default main) of the repository holding this script into the root, lays
# a read-only copy of ../shared beside the clone when there is one (as CI does), and runs
# COMMAND there as root with CI=true and no standard input (default: bash .ci/run).
# Prints the result and the time taken, and exits with the command's status. The root,
# its mounts and every process in it are gone afterwards, also after Ctrl-C or SIGTERM.
#
# After the default command passed, the Debian package is checked as well (FRESH_CHECK_DEB=1
# asks for it after any command, 0 leaves it out): scripts/package-deb.sh builds it in the
# root, a sandbox MariaDB with the sample alarms starts there, and in a second fresh root
# scripts/deb-install-check.sh installs the package with apt-get, runs it against that
# MariaDB and removes it; the copies it inserted are counted. The exit status is then
# that of both.
#
# FRESH_CHECK_IMPORT names a directory that is copied into the root as /work/import
# before the command runs (the package check hands its package over so).
#
# Needs root (debootstrap, mount, chroot). The base root is cached as a tarball per day
# in FRESH_CHECK_CACHE (default /var/cache/client_robot), beside the downloaded packages,
# so that later runs skip debootstrap and most downloads. The root is made under
# FRESH_CHECK_WORK_DIR (default /var/tmp). Several checks may run at once.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
branch=${1:-main}
shift || true
command=("$@")
deb_check=${FRESH_CHECK_DEB:-0}
[[ ${#command[@]} -gt 0 ]] || { command=(bash .ci/run); deb_check=${FRESH_CHECK_DEB:-1}; }
import=${FRESH_CHECK_IMPORT:-}
suite=bookworm
cache=${FRESH_CHECK_CACHE:-/var/cache/client_robot}
work_dir=${FRESH_CHECK_WORK_DIR:-/var/tmp}

say() { echo "fresh-machine-check: $*" >&2; }
die() { say "$*"; exit 1; }
elapsed() { local s=$(($(date +%s) - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, mount and chroot)"
[[ -z $import || -d $import ]] || die "FRESH_CHECK_IMPORT=$import is no directory"
git -C "$repo" rev-parse --verify --quiet "refs/heads/$branch" >/dev/null ||
  die "no branch $branch in $repo"

# "URI SUITE" for every enabled deb source of component main that apt reads, in both the
# one-line format (*.list) and the deb822 format (*.sources).
apt_sources() {
  local lists=() stanzas=() file
  [[ -f /etc/apt/sources.list ]] && lists+=(/etc/apt/sources.list)
  for file in /etc/apt/sources.list.d/*.list; do [[ -f $file ]] && lists+=("$file"); done
  for file in /etc/apt/sources.list.d/*.sources; do [[ -f $file ]] && stanzas+=("$file"); done
  if [[ ${#lists[@]} -gt 0 ]]; then
    awk '{ sub(/#.*/, "") }
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        for (k = i + 2; k <= NF; k++) if ($k == "main") { print $i, $(i + 1); break }
      }' "${lists[@]}"
  fi
  if [[ ${#stanzas[@]} -gt 0 ]]; then
    awk 'function flush(   n, m, u, s, i, j) {
        if ((" " types " ") ~ / deb / && (" " components " ") ~ / main / && enabled != "no") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j]
        }
        types = uris = suites = components = enabled = field = ""
      }
      function add(value) {
        gsub(/^[ \t]+|[ \t]+$/, "", value)
        gsub(/[ \t]+/, " ", value)
        if (field == "types") types = types " " value
        else if (field == "uris") uris = uris " " value
        else if (field == "suites") suites = suites " " value
        else if (field == "components") components = components " " value
        else if (field == "enabled") enabled = tolower(value)
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { add($0); next }
      { field = tolower(substr($0, 1, index($0, ":") - 1)); add(substr($0, index($0, ":") + 1)) }
      END { flush() }' "${stanzas[@]}" | sed 's/^ *//; s/ \+/ /g'
  fi
}

# The Debian sources of the release, its updates and its security fixes, as configured.
mapfile -t sources < <(apt_sources | sed -E 's|/+ | |' | awk -v s="$suite" \
  '$1 ~ /^(https?|file):/ && ($2 == s || $2 == s "-updates" || $2 == s "-security") && !seen[$0]++')
mirror=
for source in "${sources[@]}"; do
  [[ ${source#* } == "$suite" ]] && { mirror=${source% *}; break; }
done
[[ -n $mirror ]] || die "no '$suite main' source in /etc/apt/sources.list or /etc/apt/sources.list.d"

command -v debootstrap >/dev/null || "$repo/scripts/install-deps.sh" debootstrap debian-archive-keyring

check_start=$(date +%s)
root=
child=
nested=
deb_import=
archives=$cache/apt-archives
mkdir -p "$archives"

# Every process whose root directory is the fresh root.
processes_inside() {
  local proc link
  for proc in /proc/[0-9]*; do
    link=$(readlink "$proc/root" 2>/dev/null) || continue
    [[ $link == "$root" || $link == "$root"/* ]] && echo "${proc#/proc/}"
  done
}

# Mount points inside the fresh root, in the order they were mounted.
mounts_inside() {
  awk -v r="$root" '{ m = $5; gsub(/\\040/, " ", m); if (m == r || index(m, r "/") == 1) print m }' \
    /proc/self/mountinfo
}

# shellcheck disable=SC2317  # called through the traps
cleanup() {
  local status=$? round pids mounts i
  trap '' INT TERM
  set +e
  # The second root of the package check removes itself when told to end.
  if [[ -n $nested ]]; then
    kill -TERM "$nested" 2>/dev/null
    wait "$nested" 2>/dev/null
  fi
  [[ -n $deb_import ]] && rm -rf "$deb_import"
  [[ -n $root ]] || exit "$status"
  rm -f "$root.debootstrap.log"
  # Servers the tests started in their own sessions must not outlive the check.
  for round in $(seq 1 40); do
    mapfile -t pids < <(processes_inside)
    [[ ${#pids[@]} -eq 0 ]] && break
    if [[ $round -eq 1 ]]; then
      kill -TERM "${pids[@]}" 2>/dev/null
    elif [[ $round -eq 20 ]]; then
      say "killing what still runs inside: ${pids[*]}"
      kill -KILL "${pids[@]}" 2>/dev/null
    fi
    sleep 0.5
  done
  [[ -n $child ]] && wait "$child" 2>/dev/null
  mapfile -t mounts < <(mounts_inside)
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null && continue
    # Gone with a parent unmounted lazily before, or busy: then lazily.
    mounts_inside | grep -xF -- "${mounts[i]}" >/dev/null && umount -l "${mounts[i]}"
  done
  if [[ -n $(mounts_inside) ]]; then
    say "still mounted, leaving $root in place:"
    mounts_inside >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'say "interrupted; removing the root"; exit 130' INT
trap 'say "terminated; removing the root"; exit 143' TERM

root=$(mktemp -d "$work_dir/client_robot_fresh.XXXXXX")
chmod 755 "$root"
base=$cache/debian-$suite-minbase-$(date -u +%Y%m%d).tar
step_start=$(date +%s)
if [[ -f $base ]]; then
  tar -C "$root" -xpf "$base" --numeric-owner
  say "base root from $base in $(elapsed "$step_start")"
else
  say "debootstrap --variant=minbase $suite from $mirror"
  include=()
  [[ $mirror == https:* ]] && include=(--include=ca-certificates)
  if ! debootstrap --variant=minbase "${include[@]}" "$suite" "$root" "$mirror" \
    >"$root.debootstrap.log" 2>&1; then
    tail -n 20 "$root.debootstrap.log" >&2
    rm -f "$root.debootstrap.log"
    die "debootstrap failed"
  fi
  rm -f "$root.debootstrap.log"
  # A tarball of the untouched base root, written whole or not at all.
  tar -C "$root" -cf "$base.$$.tmp" --numeric-owner . && mv "$base.$$.tmp" "$base"
  find "$cache" -maxdepth 1 -name "debian-$suite-minbase-*.tar" ! -name "${base##*/}" -delete
  say "base root made in $(elapsed "$step_start"), cached as $base"
fi

# apt inside: the same Debian sources as here, name resolution, and no services started
# by package scripts (they would listen in this machine's network and outlive the root).
for source in "${sources[@]}"; do echo "deb ${source% *} ${source#* } main"; done \
  >"$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own host names, as a real install has them: mariadb-install-db looks up
# the host name and stops when it cannot resolve it.
cp -L /etc/hosts "$root/etc/hosts" 2>/dev/null ||
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
cp -L /etc/hostname "$root/etc/hostname" 2>/dev/null || true
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

mount -t proc proc "$root/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"

# Packages downloaded by earlier checks, linked in rather than shared by a bind mount, so
# that the apt of each check has its own archive directory and lock.
root_archives=$root/var/cache/apt/archives
mkdir -p "$root_archives/partial"
# Packages the base root holds already stay as they are.
find "$archives" -maxdepth 1 -name '*.deb' -exec cp -l -n -t "$root_archives" {} + 2>/dev/null ||
  find "$archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$root_archives" {} +

mkdir -p "$root/work"
git clone --quiet --no-hardlinks --branch "$branch" "$repo" "$root/work/client_robot"
if [[ -d $repo/../shared ]]; then
  cp -a "$repo/../shared" "$root/work/shared"
  chmod -R a-w "$root/work/shared"
fi
[[ -z $import ]] || cp -a "$import/." "$root/work/import"
say "$branch at $(git -C "$root/work/client_robot" rev-parse --short HEAD) cloned; running: ${command[*]}"

run_start=$(date +%s)
env_vars=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CI=true)
[[ -n ${LANG:-} ]] && env_vars+=("LANG=$LANG")
# In the background so that a signal reaches the traps at once.
chroot "$root" /usr/bin/env -i "${env_vars[@]}" /bin/bash -c 'cd /work/client_robot && exec "$@"' \
  bash "${command[@]}" </dev/null &
child=$!
status=0
wait "$child" || status=$?
child=
if [[ $status -eq 0 ]]; then verdict=passed; else verdict="FAILED (exit status $status)"; fi
say "${command[*]} $verdict in $(elapsed "$run_start") on a fresh $suite root"

# COMMAND run inside the root as the command above ran, with no standard input.
inside() {
  chroot "$root" /usr/bin/env -i "${env_vars[@]}" /bin/bash -c "cd /work/client_robot && $1" </dev/null
}

# The Debian package: built in this root, then installed, run and removed in a second
# fresh root, against a sandbox MariaDB of this root (both share the loopback network).
check_deb() {
  local step_start deb port copies sandbox=/tmp/client_robot_deb_sandbox result=0
  local count="SELECT COUNT(*) FROM alarm WHERE ne_type = 'SMF' AND ne_id = 'SZ_01'"
  step_start=$(date +%s)
  deb=$(inside scripts/package-deb.sh | tail -n 1)
  [[ $deb == /work/client_robot/dist/*.deb && -f $root$deb ]] || { say "scripts/package-deb.sh FAILED"; return 1; }
  say "${deb##*/} built in $(elapsed "$step_start")"
  deb_import=$(mktemp -d "$work_dir/client_robot_deb.XXXXXX")
  # Readable by apt's download user, as a user's package is; the password file stays 0600.
  chmod 755 "$deb_import"
  install -m 644 "$root$deb" "$deb_import/"
  port=$(inside scripts/free-port.sh)
  inside "ROBOT_SANDBOX_DIR=$sandbox ROBOT_SANDBOX_PORT=$port scripts/db-sandbox.sh start >&2 &&
    mariadb --defaults-file=$sandbox/client.cnf pexaro_db <sql/sample_alarms.sql" ||
    { say "the package check's sandbox did not start"; return 1; }
  # The sandbox's throwaway password goes along; deb_import is removed at the end.
  cp "$root$sandbox/env" "$root$sandbox/password" "$deb_import/"
  FRESH_CHECK_IMPORT=$deb_import FRESH_CHECK_DEB=0 "$repo/scripts/fresh-machine-check.sh" "$branch" \
    bash scripts/deb-install-check.sh "/work/import/${deb##*/}" /work/import/env </dev/null &
  nested=$!
  wait "$nested" || result=1
  nested=
  copies=$(inside "mariadb --defaults-file=$sandbox/client.cnf -N -e \"$count\" pexaro_db") || result=1
  inside "ROBOT_SANDBOX_DIR=$sandbox scripts/db-sandbox.sh stop" || true
  # The sample alarms hold three of SMF/SZ_01.
  if [[ $result -eq 0 && $copies =~ ^[0-9]+$ && $copies -gt 3 ]]; then
    say "the installed package inserted $((copies - 3)) copies; package check passed in $(elapsed "$step_start")"
  else
    say "package check FAILED (alarms of SMF/SZ_01 in its sandbox: ${copies:-unknown})"
    result=1
  fi
  return "$result"
}
if [[ $status -eq 0 && $deb_check == 1 ]]; then
  check_deb || status=1
fi

# Keep what this check downloaded for the next one, each file whole or not at all.
for deb in "$root_archives"/*.deb; do
  [[ -e $deb && ! -e $archives/${deb##*/} ]] || continue
  ln "$deb" "$archives/" 2>/dev/null ||
    { cp "$deb" "$archives/.${deb##*/}.$$" && mv "$archives/.${deb##*/}.$$" "$archives/${deb##*/}"; }
done
if [[ $status -eq 0 ]]; then verdict=passed; else verdict="FAILED (exit status $status)"; fi
say "whole check $verdict in $(elapsed "$check_start")"
exit "$status"
