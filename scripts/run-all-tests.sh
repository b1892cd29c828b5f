#!/bin/sh
# Sets up, builds, and runs every test: scenarios, unit tests of the suite and
# of the stand-in, the fault matrix, then all of it again built with only the
# portable POSIX variants and linked dynamically, again under AddressSanitizer
# and UndefinedBehaviorSanitizer, then bounded libFuzzer runs of the parsers,
# and last every program cross-built for Windows and run under Wine.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh windows
cmake --workflow --preset default
cmake --workflow --preset posix-portable
cmake --workflow --preset asan
cmake --workflow --preset fuzz
cmake --workflow --preset windows
