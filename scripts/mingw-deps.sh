#!/usr/bin/env bash
# Cross-builds, with MinGW-w64, the libraries of the Windows build that Debian has no
# MinGW package of: OpenSSL (libcrypto and libssl), libzip and cpp-httplib from their
# Debian source packages, GoogleTest from the sources the googletest package ships. fmt and
# nlohmann-json are used header-only, from their Debian packages; zlib comes from
# libz-mingw-w64-dev.
#
# Every library is installed into a directory of its own, named after its Debian
# version, under the cache (CLIENT_ROBOT_DEPS_CACHE, default
# /var/cache/client_robot/mingw-deps, or ~/.cache/client_robot/mingw-deps when that
# cannot be written). A library already there for the same version and the same
# MinGW-w64 compiler is not built again. Writes build/mingw-deps.cmake, which the
# toolchain file reads, and prints the build time of each library it built.
#   scripts/mingw-deps.sh
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

host=x86_64-w64-mingw32
cache=${CLIENT_ROBOT_DEPS_CACHE:-/var/cache/client_robot/mingw-deps}
if ! mkdir -p "$cache" 2>/dev/null || [[ ! -w "$cache" ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/client_robot/mingw-deps
  mkdir -p "$cache"
fi

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
toolchain="$($host-g++-posix -dumpfullversion) $(source_version g++-mingw-w64-x86-64-posix)"
jobs=${JOBS:-2}

work=$(mktemp -d /tmp/client_robot_mingw_deps.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# True when `dir` holds a finished build made by this compiler.
is_built() { [[ -f "$1/.built" && "$(cat "$1/.built")" == "$toolchain" ]]; }

source_tag=mingw-deps
# shellcheck source=scripts/debian-source.bash
source "$root/scripts/debian-source.bash"

built=()
timed() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  built+=("$(printf '%-12s built in %d s' "$name" $((SECONDS - start)))")
}

# Runs a build step with its output in a log, shown only when the step fails.
quietly() {
  local log=$work/step.log
  if ! "$@" >"$log" 2>&1; then
    echo "mingw-deps: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# Installs into `<prefix>.partial` and moves it into place when complete.
finish() {
  echo "$toolchain" >"$1.partial/.built"
  rm -rf "$1"
  mv "$1.partial" "$1"
}

# What the program does not use: a TLS client (TLS 1.2 and 1.3 with the usual ciphers and
# RSA, ECDSA and Ed25519 certificates), SHA-1 and SHA-256, and RSA-OAEP for the password
# of caching_sha2_password. Left out: old and regional ciphers and digests, the legacy
# provider, engines, DTLS, SSL 3, SRP, compression, and the CMS, CMP, OCSP, timestamp and
# certificate-transparency formats. It builds in 190 s instead of about 225 s (two idle
# cores), and the exe is smaller. Compiled at -O1 rather than OpenSSL's -O3: its ciphers and
# digests run as assembly either way, and the build takes a quarter less processor time
# (250 s instead of 330 s), which a fresh machine's test run waits for.
openssl_trimmed=(no-legacy no-engine no-comp no-srp no-ssl3 no-dtls no-srtp no-idea no-mdc2
  no-rc2 no-rc4 no-rc5 no-md4 no-rmd160 no-whirlpool no-blake2 no-camellia no-aria no-seed
  no-cast no-bf no-sm2 no-sm3 no-sm4 no-gost no-siphash no-dsa no-cms no-cmp no-ocsp no-ts
  no-ct no-ui-console)

build_openssl() {
  local prefix=$1 src
  src=$(unpack_source openssl "$2")
  rm -rf "$prefix.partial"
  (
    cd "$src"
    CFLAGS="-Wall -O1" quietly ./Configure mingw64 no-shared no-tests "${openssl_trimmed[@]}" \
      --cross-compile-prefix=$host- --prefix="$prefix.partial" --libdir=lib
    quietly make build_libs -j"$jobs"
    quietly make install_dev
  )
  finish "$prefix"
}

build_libzip() {
  local prefix=$1 src
  src=$(unpack_source libzip "$2")
  rm -rf "$prefix.partial"
  quietly cmake -S "$src" -B "$work/libzip-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF
  quietly cmake --build "$work/libzip-build" -j"$jobs"
  quietly cmake --install "$work/libzip-build"
  finish "$prefix"
}

# cpp-httplib compiled into a static library (its own build splits the header with
# Python), without TLS or compression: the metrics endpoint serves plain HTTP.
build_cpp_httplib() {
  local prefix=$1 src
  src=$(unpack_source cpp-httplib "$2")
  rm -rf "$prefix.partial"
  quietly cmake -S "$src" -B "$work/cpp-httplib-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DBUILD_SHARED_LIBS=OFF -DHTTPLIB_COMPILE=ON -DHTTPLIB_REQUIRE_OPENSSL=OFF \
    -DHTTPLIB_USE_OPENSSL_IF_AVAILABLE=OFF -DHTTPLIB_USE_ZLIB_IF_AVAILABLE=OFF \
    -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF
  quietly cmake --build "$work/cpp-httplib-build" -j"$jobs"
  quietly cmake --install "$work/cpp-httplib-build"
  finish "$prefix"
}

build_googletest() {
  local prefix=$1
  rm -rf "$prefix.partial"
  quietly cmake -S /usr/src/googletest -B "$work/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_force_shared_crt=OFF
  quietly cmake --build "$work/googletest-build" -j"$jobs"
  quietly cmake --install "$work/googletest-build"
  finish "$prefix"
}

# Header-only libraries: their headers, copied so that the cross build never looks
# into /usr/include.
copy_headers() {
  local prefix=$1
  shift 2
  rm -rf "$prefix.partial"
  mkdir -p "$prefix.partial/include"
  for dir in "$@"; do cp -r "/usr/include/$dir" "$prefix.partial/include/"; done
  finish "$prefix"
}

prefixes=()
dependency() {
  local name=$1 version=$2 build=$3
  shift 3
  local prefix=$cache/$name-$version
  is_built "$prefix" || timed "$name" "$build" "$prefix" "$version" "$@"
  prefixes+=("$prefix")
}

# Named for what is built: a cache holding the whole library builds this one anew.
dependency openssl-tls-client "$(fetch_source openssl "$(source_version libssl-dev)")" \
  build_openssl
dependency libzip "$(fetch_source libzip "$(source_version libzip-dev)")" build_libzip
dependency cpp-httplib "$(fetch_source cpp-httplib "$(source_version libcpp-httplib-dev)")" \
  build_cpp_httplib
dependency googletest "$(source_version googletest)" build_googletest
dependency fmt "$(source_version libfmt-dev)" copy_headers fmt
dependency nlohmann-json "$(source_version nlohmann-json3-dev)" copy_headers nlohmann

mkdir -p build
{
  echo "# Written by scripts/mingw-deps.sh: where the Windows build's libraries are."
  echo "set(CLIENT_ROBOT_MINGW_PREFIXES"
  printf '  "%s"\n' "${prefixes[@]}"
  echo ")"
} >build/mingw-deps.cmake.new
mv build/mingw-deps.cmake.new build/mingw-deps.cmake

for line in "${built[@]}"; do echo "mingw-deps: $line" >&2; done
