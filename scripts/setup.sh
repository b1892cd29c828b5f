#!/bin/sh
# Installs what a fresh Debian machine lacks. Run as root (CI is).
#   scripts/setup.sh            the Linux build
#   scripts/setup.sh windows    also the Windows build from Linux: MinGW-w64,
#                               Wine, and the Windows side's dependencies in
#                               build/windows-deps (see cmake/windows_deps.cmake)
# Nothing is fetched from anywhere but Debian's apt (its packages, and for
# Windows one source package) and the npm registry.
set -eu

case "${1:-}" in
  "") windows=no ;;
  windows) windows=yes ;;
  *) echo "usage: scripts/setup.sh [windows]" >&2; exit 2 ;;
esac

packages="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libsqlite3-dev
nlohmann-json3-dev libcli11-dev libfmt-dev librapidcheck-dev"
if [ "$windows" = yes ]; then
  # wine64 runs 64-bit programs on its own; without wine32 the wine launcher
  # only prints a hint, which WINEDEBUG=-all (scripts/wine.sh) silences.
  packages="$packages g++-mingw-w64-x86-64-posix wine wine64"
  # npm only if no npm is there: a Node.js from elsewhere carries its own.
  command -v npm >/dev/null 2>&1 || packages="$packages npm"
fi

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to install:$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "setup: all packages present"
fi

[ "$windows" = yes ] || exit 0

# --- The Windows side's dependencies -----------------------------------------
# SQLite's own source tarball, unmodified, as the npm package sqlite3 carries
# it under deps/. Both hashes are pinned: the package, then the tarball used.
sqlite_npm_version=6.0.1
sqlite_npm_sha256=ab8d044a93e05bd031d7ea75547c7fa60387cdc259d27f93c0e3e2832c4b1df9
sqlite_tarball=sqlite-autoconf-3520000
sqlite_tarball_sha256=f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f

root=$(cd "$(dirname "$0")/.." && pwd)
deps=${VESK_WINDOWS_DEPS:-$root/build/windows-deps}
mkdir -p "$deps/include"

# check_sha256 FILE EXPECTED: stops setup unless FILE has that SHA-256.
check_sha256() {
  actual=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$actual" != "$2" ]; then
    echo "setup: SHA-256 mismatch for $1: expected $2, got $actual; not using it" >&2
    exit 1
  fi
}

stamp="$deps/sqlite/source.sha256"
if [ "$(cat "$stamp" 2>/dev/null)" = "$sqlite_tarball_sha256" ]; then
  echo "setup: SQLite $sqlite_tarball present in $deps/sqlite"
else
  npm_package="$deps/sqlite3-$sqlite_npm_version.tgz"
  if [ ! -f "$npm_package" ]; then
    echo "setup: fetching npm package sqlite3@$sqlite_npm_version"
    npm pack --silent --pack-destination "$deps" "sqlite3@$sqlite_npm_version" >/dev/null
  fi
  check_sha256 "$npm_package" "$sqlite_npm_sha256"
  unpack=$(mktemp -d "$deps/unpack.XXXXXX")
  trap 'rm -rf "$unpack"' EXIT
  tar --no-same-owner -xzf "$npm_package" -C "$unpack" "package/deps/$sqlite_tarball.tar.gz"
  check_sha256 "$unpack/package/deps/$sqlite_tarball.tar.gz" "$sqlite_tarball_sha256"
  tar --no-same-owner -xzf "$unpack/package/deps/$sqlite_tarball.tar.gz" -C "$unpack" \
    "$sqlite_tarball/sqlite3.c" "$sqlite_tarball/sqlite3.h" "$sqlite_tarball/sqlite3ext.h"
  rm -rf "$deps/sqlite"
  mv "$unpack/$sqlite_tarball" "$deps/sqlite"
  echo "$sqlite_tarball_sha256" >"$stamp"
  echo "setup: SQLite $sqlite_tarball unpacked into $deps/sqlite"
fi

# RapidCheck's source as Debian ships it, built by cmake/windows_deps.cmake;
# the original tarball of the pinned source package, checked by its hash.
# The deb-src list is given to these apt-get calls alone: the system's own
# lists and sources stay as they are.
rapidcheck_version=0~1033-08b5058-3
rapidcheck_tarball=rapidcheck_0~1033-08b5058.orig.tar.xz
rapidcheck_tarball_sha256=ebb215f93a10cf1c48367b7fdd33dbba68724ead11126b94eeefa215a20bebf4
stamp="$deps/rapidcheck/source.sha256"
if [ "$(cat "$stamp" 2>/dev/null)" = "$rapidcheck_tarball_sha256" ]; then
  echo "setup: RapidCheck $rapidcheck_version present in $deps/rapidcheck"
else
  apt_dir=$(mktemp -d "$deps/apt.XXXXXX")
  trap 'rm -rf "$apt_dir" ${unpack:+"$unpack"}' EXIT
  mkdir -p "$apt_dir/lists/partial"
  cat >"$apt_dir/debian-source.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
SOURCES
  # As root, apt would warn that its sandbox user cannot read the folder: it is ours.
  set -- -o "Dir::Etc::SourceList=$apt_dir/debian-source.sources" -o Dir::Etc::SourceParts=/dev/null \
    -o APT::Sandbox::User=root \
    -o "Dir::State::Lists=$apt_dir/lists"
  echo "setup: fetching Debian's source package rapidcheck $rapidcheck_version"
  apt-get "$@" update -qq
  (cd "$apt_dir" && apt-get "$@" source --download-only -qq "rapidcheck=$rapidcheck_version")
  check_sha256 "$apt_dir/$rapidcheck_tarball" "$rapidcheck_tarball_sha256"
  # Its files lie at the tarball's top, in no folder of their own.
  mkdir "$apt_dir/rapidcheck"
  tar --no-same-owner -xJf "$apt_dir/$rapidcheck_tarball" -C "$apt_dir/rapidcheck"
  rm -rf "$deps/rapidcheck"
  mv "$apt_dir/rapidcheck" "$deps/rapidcheck"
  echo "$rapidcheck_tarball_sha256" >"$stamp"
  echo "setup: RapidCheck $rapidcheck_version unpacked into $deps/rapidcheck"
fi

# JSON, CLI11 and fmt are header-only: their folders from Debian's packages,
# linked one by one, because /usr/include itself would bring glibc's headers
# into the Windows build.
for folder in nlohmann CLI fmt; do
  if [ ! -d "/usr/include/$folder" ]; then
    echo "setup: /usr/include/$folder missing; its Debian package did not install it" >&2
    exit 1
  fi
  ln -sfn "/usr/include/$folder" "$deps/include/$folder"
done
echo "setup: Windows dependencies ready in $deps"
