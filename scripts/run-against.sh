#!/bin/sh
# run-against.sh PATH-TO-VESK [GTEST ARGS...]
#
# Runs the version-change suite against one vesk, in place: copies the suite
# into a fresh temporary folder and puts beside it, as the vesk it runs, a
# two-line script that execs your program at its own absolute path, so that
# the program finds its own folder, modules and libraries. Runs the suite
# from the folder this script was called from (where the notice's reference
# file and relative report paths are read and written), passes the GoogleTest
# arguments and the environment through, removes the folder, and exits with
# the suite's status. Exit status 2: the run could not be set up.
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
  suite=$here/bin/version_changelog
else
  suite=${VESK_SUITE:-$(dirname -- "$here")/build/default/bin/version_changelog}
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
chmod u+x -- "$work/version_changelog" "$work/vesk" || refuse "cannot make the suite and the launcher in $work executable"

# The suite names the program in its reproducers and keeps the variable from vesk.
VESK_RUN_AGAINST=$program "$work/version_changelog" "$@"
exit $?
