#!/bin/sh
# run-against.sh [--scenarios-only] PATH-TO-VESK [GTEST ARGS...]
#
# Runs the version-change suite against one vesk, in place: copies the suite
# and its property checks into a fresh temporary folder and puts beside them,
# as the vesk they run, a two-line script that execs your program at its own
# absolute path, so that the program finds its own folder, modules and
# libraries. Runs the sixteen scenarios, then the properties (not with
# --scenarios-only), each from the folder this script was called from (where
# the notice's reference file and relative report paths are read and
# written) with the same GoogleTest arguments (a report named as a file gets
# ".properties" before its extension for the properties) and the environment
# (RC_PARAMS included), removes the folder, and exits 0 when both passed, 1
# when one failed or the arguments select nothing in either. Exit status 2:
# the run could not be set up.
#
# In the release archive the programs lie in bin/ beside this script; in a
# source checkout in build/default/bin/, or VESK_SUITE and VESK_PROPERTIES.
set -u

me=run-against.sh
refuse() {
  printf '%s: %s\n' "$me" "$1" >&2
  exit 2
}

usage="usage: $me [--scenarios-only] PATH-TO-VESK [GTEST ARGS...]"
scenarios_only=no
if [ "${1:-}" = --scenarios-only ]; then
  scenarios_only=yes
  shift
fi
[ $# -ge 1 ] || refuse "$usage"
vesk=$1
shift
# The option may stand among GoogleTest's too; the rest keep their order.
count=$#
while [ "$count" -gt 0 ]; do
  argument=$1
  shift
  count=$((count - 1))
  if [ "$argument" = --scenarios-only ]; then scenarios_only=yes; else set -- "$@" "$argument"; fi
done

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P) || refuse "cannot find the folder of $0"
if [ -f "$here/bin/version_changelog" ]; then
  suite=$here/bin/version_changelog
  properties=$here/bin/version_changelog_properties
else
  suite=${VESK_SUITE:-$(dirname -- "$here")/build/default/bin/version_changelog}
  properties=${VESK_PROPERTIES:-$(dirname -- "$here")/build/default/bin/version_changelog_properties}
fi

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
if [ "$scenarios_only" = no ] && ! { [ -f "$properties" ] && [ -x "$properties" ]; }; then
  refuse "$properties: the property checks are not there; build them, set VESK_PROPERTIES, or give --scenarios-only"
fi

# The program's absolute path, its own name kept: split by hand, since $(...)
# would drop a line feed that ends a folder's name.
case $vesk in
  */*) vesk_dir=${vesk%/*} vesk_name=${vesk##*/} ;;
  *) vesk_dir=. vesk_name=$vesk ;;
esac
vesk_dir=$(CDPATH='' cd -- "${vesk_dir:-/}/" && pwd -P && printf x) || refuse "cannot enter the folder of $vesk"
vesk_dir=${vesk_dir%?x}
case $vesk_dir in
  */) program=$vesk_dir$vesk_name ;;
  *) program=$vesk_dir/$vesk_name ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-run-against.XXXXXX") || refuse "cannot make a folder in ${TMPDIR:-/tmp}"
# The folder goes however the run ends; a signal ends the script with the
# usual status once the suite has ended its own children.
trap 'rm -rf -- "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cp -- "$suite" "$work/version_changelog" || refuse "cannot copy $suite into $work"
# exec keeps the process the suite started, so its containment holds; in
# single quotes every byte of the path stands for itself.
quoted=$(printf '%sx' "$program" | sed "s/'/'\\\\''/g") || refuse "cannot quote $program"
quoted=${quoted%x}
printf "#!/bin/sh\nexec '%s' \"\$@\"\n" "$quoted" > "$work/vesk" || refuse "cannot write the launcher into $work"
if [ "$scenarios_only" = no ]; then
  cp -- "$properties" "$work/version_changelog_properties" || refuse "cannot copy $properties into $work"
  chmod u+x -- "$work/version_changelog_properties" || refuse "cannot make the properties in $work executable"
fi
chmod u+x -- "$work/version_changelog" "$work/vesk" || refuse "cannot make the suite and the launcher in $work executable"

# Each program names the user's program in its reproducers and keeps the
# variables from vesk; one that selects none of its tests exits 4.
run() {
  name=$1
  shift
  VESK_RUN_AGAINST=$program VESK_RUN_WITH_OTHERS=1 "$work/$name" "$@"
}
verdict() {
  case $1 in
    0) echo passed ;;
    4) echo "none selected" ;;
    *) echo "failed (exit status $1)" ;;
  esac
}

run version_changelog "$@"
scenarios=$?
# A signal that ended a program ends the run.
[ "$scenarios" -gt 128 ] && exit "$scenarios"
if [ "$scenarios_only" = yes ]; then
  echo "$me: scenarios: $(verdict "$scenarios"); properties: not run (--scenarios-only)"
  properties_status=4
else
  run version_changelog_properties "$@"
  properties_status=$?
  [ "$properties_status" -gt 128 ] && exit "$properties_status"
  echo "$me: scenarios: $(verdict "$scenarios"); properties: $(verdict "$properties_status")"
fi

if [ "$scenarios" -eq 4 ] && [ "$properties_status" -eq 4 ]; then
  if [ "$scenarios_only" = yes ]; then
    printf '%s: nothing was run: the arguments select no scenario (--gtest_list_tests lists them)\n' "$me" >&2
  else
    printf '%s: nothing was run: the arguments select no scenario and no property (--gtest_list_tests lists them)\n' "$me" >&2
  fi
  exit 1
fi
for status in "$scenarios" "$properties_status"; do
  case $status in
    0 | 4) ;;
    *) exit 1 ;;
  esac
done
exit 0
