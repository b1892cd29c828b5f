#!/bin/sh
# Sets up, builds, and runs every test: scenarios, unit tests of the suite and
# of the stand-in, then the same again under AddressSanitizer and UBSan.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset default
