#!/usr/bin/env bash
# Installs, through apt-get, whatever of the build and test dependencies is missing,
# and of the further packages named as arguments (the fuzz, lint, benchmark and
# fresh-machine commands name their own), then builds the library that Debian ships in
# no usable form (scripts/native-deps.sh: cpp-httplib without TLS). Idempotent; prints
# nothing when everything is present. Packages come without their recommendations, so
# everything a command uses is named here or by that command, down to the zone files.
#   scripts/install-deps.sh [package...]
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libssl-dev openssl libzip-dev zlib1g-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client libmariadb-dev
  # The metrics endpoint's HTTP server (its version names the Debian sources that
  # scripts/native-deps.sh builds, with dpkg-source and the library's own Python step);
  # Prometheus and promtool for its tests.
  libcpp-httplib-dev dpkg-dev python3 prometheus
  # The Galera cluster of the cluster tests (scripts/db-cluster.sh).
  galera-4 rsync haproxy
  # Time zones of connection descriptions (loc=Europe/Berlin) and of the tests.
  tzdata
  # groff, which checks the manual page's formatting.
  groff-base
  # libyaml, with which the tests read the Kubernetes manifest.
  libyaml-dev
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${#missing[@]} -eq 0 ]]; then
  "$root/scripts/native-deps.sh"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Debian starts and enables a package's service when it installs it; Prometheus's would
# listen on every interface (:9090). The tests start their own on a loopback port, so
# while Prometheus is installed no service starts (policy-rc.d, Debian's way of saying
# so), and its service is not enabled for the next boot either.
policy=/usr/sbin/policy-rc.d
if [[ " ${missing[*]} " == *" prometheus "* && ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
# A fresh machine has no package lists yet.
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null; then
  "${sudo[@]}" systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
"$root/scripts/native-deps.sh"
