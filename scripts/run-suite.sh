#!/bin/sh
# Sets up, builds, and runs the sixteen scenarios against the stand-in vesk.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset suite
