#!/bin/sh
# Installs the Debian packages a fresh machine lacks. Run as root (CI is).
set -eu

packages="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libsqlite3-dev
nlohmann-json3-dev libcli11-dev libfmt-dev"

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
