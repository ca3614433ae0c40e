#!/usr/bin/env bash
# Builds the Windows x86-64 version on Debian: installs MinGW-w64 (posix threads) and
# MinGW zlib, cross-builds the libraries Debian has no MinGW package of (cached outside
# the clone: scripts/mingw-deps.sh), configures and builds the windows preset:
# client_robot.exe and the unit-test programs, statically linked, needing only DLLs that
# Windows ships. Checks that, and prints the path of client_robot.exe as its last line.
# Wine, which runs them here, is not needed to build: scripts/test.sh installs it.
#   scripts/build-windows.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev googletest python3
scripts/mingw-deps.sh

cmake --preset windows >/dev/null
cmake --build --preset windows -j "${JOBS:-2}"

# Only DLLs of Windows itself may be imported.
system_dlls='^(kernel32|user32|advapi32|ws2_32|crypt32|bcrypt|winmm|msvcrt|ntdll|shell32|ole32)\.dll$'
for exe in build/windows/client_robot.exe build/windows/tests/*.exe; do
  while read -r dll; do
    if ! [[ "${dll,,}" =~ $system_dlls ]]; then
      echo "build-windows: $exe needs $dll, which Windows does not ship" >&2
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done

echo "$root/build/windows/client_robot.exe"
