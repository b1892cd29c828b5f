#!/bin/sh
# Builds the default preset and prints what one `vesk hook-idle` costs next to
# starting a trivial process. Optional argument: runs per figure (default 201).
set -eu
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target vesk_bench
build/default/bin/vesk_bench "$@"
