#!/usr/bin/env bash
# Builds the release archives into dist/:
#   client_robot-<version>-windows-x86_64.zip   (scripts/build-windows.sh)
#   client_robot-<version>-linux-x86_64.tar.gz  (release preset)
# each with the program, the sample settings file, the table definition, the sample
# alarms and a short text on how to run it, and the Debian package of the release preset,
#   client_robot_<version>_amd64.deb            (scripts/package-deb.sh)
# The version is the project's, in CMakeLists.txt. Prints the paths of the three files.
#   scripts/package.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
scripts/build-windows.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-2}" --target client_robot >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
windows_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
[[ -n "$version" && "$version" == "$windows_version" ]] || {
  echo "package: no single version (release '$version', windows '$windows_version')" >&2
  exit 1
}

stage=$(mktemp -d /tmp/client_robot_package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p dist

# Lays out one archive's directory: program, text, settings, SQL.
lay_out() {
  local dir=$1 program=$2 text=$3
  mkdir -p "$dir/conf" "$dir/sql"
  cp "$program" "$dir/"
  cp "$text" "$dir/README.txt"
  cp conf/client_robot.json "$dir/conf/"
  cp sql/alarm.sql sql/sample_alarms.sql "$dir/sql/"
}

windows=client_robot-$version-windows-x86_64
lay_out "$stage/$windows" build/windows/client_robot.exe packaging/README-windows.txt
x86_64-w64-mingw32-strip "$stage/$windows/client_robot.exe"
# Windows users read the texts in Notepad & co.: CRLF line ends there.
for text in "$stage/$windows/README.txt" "$stage/$windows/conf/client_robot.json" \
  "$stage/$windows"/sql/*.sql; do
  sed -i 's/\r\?$/\r/' "$text"
done
rm -f "dist/$windows.zip"
(cd "$stage" && cmake -E tar cf "$root/dist/$windows.zip" --format=zip "$windows")

linux=client_robot-$version-linux-x86_64
lay_out "$stage/$linux" build/release/client_robot packaging/README-linux.txt
strip "$stage/$linux/client_robot"
rm -f "dist/$linux.tar.gz"
(cd "$stage" && tar czf "$root/dist/$linux.tar.gz" --owner=0 --group=0 "$linux")

deb=$(scripts/package-deb.sh)

echo "$root/dist/$windows.zip"
echo "$root/dist/$linux.tar.gz"
echo "$deb"
