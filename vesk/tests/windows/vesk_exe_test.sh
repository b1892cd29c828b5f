#!/bin/sh
# vesk.exe itself under Wine: exit status, standard output and the sentinel
# for the idle hook and the reminder, home given as a Windows path.
#   vesk_exe_test.sh WINE_SH VESK_EXE
set -u
# Wine reads the command line in the locale's encoding.
export LC_ALL=C.UTF-8
wine_sh=$1
vesk=$2
failures=0
home=$(mktemp -d "${TMPDIR:-/tmp}/vesk-exe.XXXXXX")
trap 'rm -rf "$home"' EXIT
# Wine's drive Z: is the Linux root.
windows_home="Z:$(printf '%s' "$home" | tr / '\\')"

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run INPUT ARGS...: vesk's status in $status, its output in $home/out and $home/err.
run() {
  input=$1
  shift
  printf '%s' "$input" | KOV_HOME="$windows_home" CLAUDE_PLUGIN_ROOT="$windows_home" \
    KOV_OVERRIDE_PKG_VERSION=1.10.10 "$wine_sh" "$vesk" "$@" >"$home/out" 2>"$home/err"
  status=$?
}

sentinel="$home/last-seen-version.json"

# hook-idle: name, seeded sentinel ('-' for none), expected sentinel afterwards.
# No perch of the session runs here (a Linux shell has no Windows process
# to name), so the hook leaves every sentinel as it is; the paths with a
# perch run in process in vesk_windows_tests.
while IFS='|' read -r name seeded expected; do
  rm -f "$sentinel"
  [ "$seeded" = "-" ] || printf '%s' "$seeded" >"$sentinel"
  run '{"session_id":"test-session"}' hook-idle
  [ "$status" -eq 0 ] || fail "hook-idle, $name: status $status"
  [ -z "$(tr -d ' \r\n\t' <"$home/out")" ] || fail "hook-idle, $name: stdout $(cat "$home/out")"
  actual=$(cat "$sentinel" 2>/dev/null)
  [ "$actual" = "$expected" ] || fail "hook-idle, $name: sentinel '$actual', expected '$expected'"
done <<'ROWS'
equal versions|{"version":"1.10.10"}|{"version":"1.10.10"}
first install|-|
malformed sentinel|not json|not json
change without a perch|{"version":"1.10.9"}|{"version":"1.10.9"}
ROWS

rm -f "$sentinel"
run '' version-remind 1.10.9
[ "$status" -eq 0 ] || fail "version-remind 1.10.9: status $status: $(cat "$home/err")"
[ "$(cat "$sentinel" 2>/dev/null)" = '{"version":"1.10.9"}' ] || fail "version-remind 1.10.9: sentinel $(cat "$sentinel")"

rm -f "$sentinel"
run '' version-remind not-a-version
[ "$status" -eq 1 ] || fail "version-remind not-a-version: status $status"
grep -qi semver "$home/err" || fail "version-remind not-a-version: stderr $(cat "$home/err")"
[ ! -e "$sentinel" ] || fail "version-remind not-a-version: a sentinel was written"

# A non-ASCII argument reaches vesk in UTF-8, and its note ends in "\n", not "\r\n".
run '' version-remind 'vé-1.2'
[ "$status" -eq 1 ] || fail "version-remind vé-1.2: status $status"
grep -q "'vé-1.2' is not a valid semver" "$home/err" || fail "version-remind vé-1.2: stderr $(cat "$home/err")"
if od -An -c "$home/err" | grep -q '\\r'; then fail "version-remind vé-1.2: a carriage return on stderr"; fi

run '' version-remind
[ "$status" -ne 0 ] || fail "version-remind without a version: status 0"
[ -s "$home/err" ] || fail "version-remind without a version: nothing on stderr"

[ "$failures" -eq 0 ] && echo "vesk.exe: all checks passed"
exit "$failures"
