#!/bin/sh
# run-against.sh PATH-TO-VESK [GTEST ARGS...]
#
# Runs the version-change suite against one vesk: copies the suite and that
# vesk side by side into a fresh temporary folder (the suite runs the vesk
# beside itself), runs it from the folder that holds the notice's reference
# file, passes the GoogleTest arguments through, removes the folder, and
# exits with the suite's status. Exit status 2: the run could not be set up.
#
# In the release archive the suite lies in bin/ beside this script; in a
# source checkout it is build/default/bin/version_changelog, or VESK_SUITE.
set -u

me=run-against.sh
refuse() {
  printf '%s: %s\n' "$me" "$1" >&2
  exit 2
}

[ $# -ge 1 ] || refuse "usage: $me PATH-TO-VESK [GTEST ARGS...]"
vesk=$1
shift

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P) || refuse "cannot find the folder of $0"
if [ -f "$here/bin/version_changelog" ]; then
  root=$here
  suite=$here/bin/version_changelog
else
  root=$(dirname -- "$here")
  suite=${VESK_SUITE:-$root/build/default/bin/version_changelog}
fi
reference=$root/tests/fixtures/version_changelog_block_reference.txt

# Refused by what the path is: a program is a regular file we may execute.
if [ ! -e "$vesk" ]; then
  refuse "$vesk: no such file (give the path of your vesk program)"
elif [ -d "$vesk" ]; then
  refuse "$vesk: is a folder, not a program (give the path of your vesk program)"
elif [ ! -f "$vesk" ]; then
  refuse "$vesk: not a regular file (give the path of your vesk program)"
elif [ ! -x "$vesk" ]; then
  refuse "$vesk: not executable (chmod +x it, or give the path of your vesk program)"
fi
[ -f "$suite" ] && [ -x "$suite" ] || refuse "$suite: the suite is not there; build it (cmake --workflow --preset default) or set VESK_SUITE"
[ -f "$reference" ] || refuse "$reference: the notice's reference file is not there"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-run-against.XXXXXX") || refuse "cannot make a folder in ${TMPDIR:-/tmp}"
# The folder goes however the run ends; a signal ends the script with the
# usual status once the suite has ended its own children.
trap 'rm -rf -- "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cp -- "$suite" "$work/version_changelog" || refuse "cannot copy $suite into $work"
cp -- "$vesk" "$work/vesk" || refuse "cannot copy $vesk into $work"
chmod u+x -- "$work/version_changelog" "$work/vesk" || refuse "cannot make the copies in $work executable"

cd -- "$root" || refuse "cannot enter $root"
"$work/version_changelog" "$@"
exit $?
