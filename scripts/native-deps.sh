#!/usr/bin/env bash
# Builds, with this machine's own compiler, the one library of the Linux build that
# Debian ships in no usable form: cpp-httplib, from its Debian source package, into a
# static library without TLS or compression, as the Windows build has it. Debian's
# compiled libcpp-httplib comes with TLS: loading it initialises OpenSSL and loads its
# error strings at the start of every run, some 2.5 MiB of resident memory, even in a run
# that serves no metrics; the metrics endpoint serves plain HTTP on loopback.
#
# The library is installed into a directory named after its Debian version under the
# cache (CLIENT_ROBOT_DEPS_CACHE, default /var/cache/client_robot/native-deps, or
# ~/.cache/client_robot/native-deps when that cannot be written), and not built again
# for the same version and compiler. Writes build/native-deps.cmake, which CMakeLists.txt
# reads. Run by scripts/install-deps.sh.
#   scripts/native-deps.sh
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cache=${CLIENT_ROBOT_DEPS_CACHE:-/var/cache/client_robot/native-deps}
if ! mkdir -p "$cache" 2>/dev/null || [[ ! -w "$cache" ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/client_robot/native-deps
  mkdir -p "$cache"
fi

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
toolchain="$(g++ -dumpfullversion) $(source_version g++)"
jobs=${JOBS:-2}

work=$(mktemp -d /tmp/client_robot_native_deps.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

source_tag=native-deps
# shellcheck source=scripts/debian-source.bash
source "$root/scripts/debian-source.bash"

# Runs a build step with its output in a log, shown only when the step fails.
quietly() {
  local log=$work/step.log
  if ! "$@" >"$log" 2>&1; then
    echo "native-deps: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

version=$(fetch_source cpp-httplib "$(source_version libcpp-httplib-dev)")
prefix=$cache/cpp-httplib-$version
if [[ ! -f $prefix/.built || "$(cat "$prefix/.built")" != "$toolchain" ]]; then
  start=$SECONDS
  src=$(unpack_source cpp-httplib "$version")
  rm -rf "$prefix.partial"
  # Position-independent, so that it links into the program whatever the preset.
  quietly cmake -S "$src" -B "$work/cpp-httplib-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DHTTPLIB_COMPILE=ON -DHTTPLIB_REQUIRE_OPENSSL=OFF \
    -DHTTPLIB_USE_OPENSSL_IF_AVAILABLE=OFF -DHTTPLIB_USE_ZLIB_IF_AVAILABLE=OFF \
    -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF
  quietly cmake --build "$work/cpp-httplib-build" -j"$jobs"
  quietly cmake --install "$work/cpp-httplib-build"
  echo "$toolchain" >"$prefix.partial/.built"
  rm -rf "$prefix"
  mv "$prefix.partial" "$prefix"
  echo "native-deps: cpp-httplib $version built in $((SECONDS - start)) s" >&2
fi

mkdir -p build
{
  echo "# Written by scripts/native-deps.sh: where the Linux build's own-built libraries are."
  echo "set(CLIENT_ROBOT_NATIVE_HTTPLIB_PREFIX \"$prefix\")"
} >build/native-deps.cmake.new
mv build/native-deps.cmake.new build/native-deps.cmake
