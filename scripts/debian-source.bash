# shellcheck shell=bash
# Debian source packages for the builds of libraries that Debian ships in no usable form
# (scripts/mingw-deps.sh, scripts/native-deps.sh), sourced by them. The caller sets:
#   cache       where downloaded sources are kept (under $cache/sources)
#   work        a scratch directory of this run
#   source_tag  the name its messages begin with

# A private apt configuration that adds deb-src entries for the machine's own Debian
# sources. It lives in the work directory for this run only: the machine's apt
# configuration and package lists are left as they are, and no lock is taken.
# fetch_source runs in a subshell of its caller: whether the lists were already read is
# kept in the work directory.
prepare_apt_sources() {
  local conf=$work/apt
  apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$conf/sources.list.d"
    -o "Dir::State::Lists=$conf/lists" -o "Dir::Cache::Archives=$conf/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "Debug::NoLocking=1")
  # The private directories belong to this user; apt's download sandbox user could not
  # write them.
  [[ $(id -u) -ne 0 ]] || apt_options+=(-o "APT::Sandbox::User=root")
  [[ -f "$conf/ready" ]] && return
  mkdir -p "$conf/sources.list.d" "$conf/lists/partial" "$conf/archives/partial"
  local found=false
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    # deb822: the same stanzas, each of Types "deb-src".
    sed 's/^Types:.*/Types: deb-src/' "$file" >>"$conf/sources.list.d/debian-src.sources"
    echo >>"$conf/sources.list.d/debian-src.sources"
    found=true
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    if grep -qE '^deb\s' "$file"; then
      sed -n 's/^deb\(\s\)/deb-src\1/p' "$file" >>"$conf/sources.list.d/debian-src.list"
      found=true
    fi
  done
  $found || { echo "$source_tag: no Debian sources in /etc/apt to take deb-src entries from" >&2; exit 1; }
  echo "$source_tag: reading the Debian source package lists" >&2
  apt-get "${apt_options[@]}" update -qq >/dev/null
  touch "$conf/ready"
}

# Makes sure the sources of package `name` are in the cache and prints their version:
# `version` when the archive still serves it, else the newest version it serves (a
# mirror may lack the newest security update's sources). Which version stood in for
# `version` is remembered, so that the next run needs no package lists.
fetch_source() {
  local name=$1 version=$2
  local stand_in=$cache/sources/$name-for-$version
  if [[ -f "$stand_in" ]]; then
    cat "$stand_in"
    return
  fi
  prepare_apt_sources
  local candidates
  candidates=$(apt-cache "${apt_options[@]}" showsrc "$name" | sed -n 's/^Version: //p' |
    sort -u | sort -r -V)
  for candidate in $version $candidates; do
    local downloads=$cache/sources/$name-$candidate
    rm -rf "$downloads"
    mkdir -p "$downloads"
    if (cd "$downloads" &&
      apt-get "${apt_options[@]}" source --download-only -qq "$name=$candidate" >/dev/null 2>&1); then
      [[ "$candidate" == "$version" ]] ||
        echo "$source_tag: $name $version has no sources on the mirror; using $candidate" >&2
      echo "$candidate" >"$stand_in"
      echo "$candidate"
      return
    fi
    rm -rf "$downloads"
  done
  echo "$source_tag: no sources of $name could be downloaded" >&2
  exit 1
}

# Unpacks (with Debian's patches) the cached sources of `name` at `version`; prints the
# directory.
unpack_source() {
  local name=$1 version=$2
  dpkg-source --no-check -x "$cache/sources/$name-$version"/*.dsc "$work/$name" >/dev/null
  echo "$work/$name"
}

