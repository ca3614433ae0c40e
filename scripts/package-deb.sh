#!/usr/bin/env bash
# Builds the Debian package dist/client_robot_<version>_amd64.deb from the release preset
# (called by scripts/package.sh; runs alone as well) and checks it with lintian, which
# must report no error. Prints the path of the package.
#
#   scripts/package-deb.sh
#
# The package is client-robot (Debian's package names allow no underscore): the program
# in /usr/bin, the manual page packaging/client_robot.1, the sample settings, the table
# definition and sample alarms under /usr/share/client_robot/, and the copyright and
# changelog of packaging/deb/. Depends is computed from the program by dpkg-shlibdeps.
# The version is the project's, in CMakeLists.txt; packaging/deb/changelog must name it
# at the top.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

die() { echo "package-deb: $*" >&2; exit 1; }
# shellcheck source=scripts/log-tail.bash
. "$root/scripts/log-tail.bash"

# dpkg-dev: dpkg-shlibdeps, dpkg-gencontrol and dpkg-deb; lintian: the check below.
scripts/install-deps.sh dpkg-dev lintian
# The build's output is kept, and quoted when it fails: the compiler's errors go to
# standard output.
mkdir -p build
build_log=build/package-deb-build.log
{ cmake --preset release && cmake --build --preset release -j "${JOBS:-2}" --target client_robot; } \
  >"$build_log" 2>&1 || die "the release build failed; $(log_tail "$build_log" 30)"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
package=$(sed -n 's/^Package: //p' packaging/deb/control)
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' packaging/deb/changelog)
[[ -n $version && $changelog_version == "$version" ]] ||
  die "packaging/deb/changelog starts with version '$changelog_version', CMakeLists.txt says '$version': add an entry"

stage=$(mktemp -d /tmp/client_robot_deb.XXXXXX)
trap 'rm -rf "$stage"' EXIT
# dpkg-shlibdeps and dpkg-gencontrol read debian/control and debian/changelog of the
# directory they run in, and write debian/substvars there.
mkdir -p "$stage/debian"
cp packaging/deb/control packaging/deb/changelog "$stage/debian/"
tree=$stage/debian/$package
umask 022
install -d "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/share/client_robot" \
  "$tree/usr/share/man/man1" "$tree/usr/share/doc/$package"
install -m 755 build/release/client_robot "$tree/usr/bin/"
# As Debian's own packages are stripped: no symbols, comments or notes.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$tree/usr/bin/client_robot"
install -m 644 conf/client_robot.json sql/alarm.sql sql/sample_alarms.sql "$tree/usr/share/client_robot/"
# The manual page names the version it describes.
sed "1,/^\.TH/s/^\(\.TH .*\)\"client_robot\"/\1\"client_robot $version\"/" packaging/client_robot.1 |
  gzip -9n >"$tree/usr/share/man/man1/client_robot.1.gz"
install -m 644 packaging/deb/copyright "$tree/usr/share/doc/$package/"
gzip -9n <packaging/deb/changelog >"$tree/usr/share/doc/$package/changelog.gz"
chmod 644 "$tree/usr/share/man/man1/client_robot.1.gz" "$tree/usr/share/doc/$package/changelog.gz"

(
  cd "$stage"
  dpkg-shlibdeps "-Tdebian/substvars" "debian/$package/usr/bin/client_robot"
  dpkg-gencontrol "-p$package" "-Pdebian/$package" "-Tdebian/substvars"
)
(cd "$tree" && find usr -type f -exec md5sum {} + | sort -k2) >"$tree/DEBIAN/md5sums"
chmod 644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

mkdir -p dist
deb=$root/dist/client_robot_${version}_amd64.deb
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null

# Warnings are shown; an error fails the package.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2 ||
  die "lintian reports errors on $deb"
echo "$deb"
