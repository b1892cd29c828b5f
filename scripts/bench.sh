#!/bin/sh
# Builds the default preset and prints what one `vesk hook-idle` costs next to
# starting a trivial process, then what a case of the property checks costs
# next to a bare vesk run. Optional argument: runs per figure (default 201).
set -eu
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target vesk_bench properties_bench
build/default/bin/vesk_bench "$@"
build/default/bin/properties_bench "${1:-201}"
