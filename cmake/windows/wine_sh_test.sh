#!/bin/sh
# Checks scripts/wine.sh with wine_probe.exe: the program's exit status and
# its arguments come through, also for programs started side by side. Wine
# keeps an exit code's low 8 bits, or gives 1 when those are 0 and the code is
# not, so no failure reads as success.
#   wine_sh_test.sh WINE_SH PROBE
set -u
wine_sh=$1
probe=$2
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# code given to the probe, status expected from wine.sh
for row in "0 0" "1 1" "255 255" "256 1" "1000 232" "0xC0000005 5"; do
  code=${row% *}
  want=${row#* }
  "$wine_sh" "$probe" "$code" >/dev/null
  status=$?
  [ "$status" -eq "$want" ] || fail "exit code $code: status $status, expected $want"
done

expected='[a b][café][q"uote][]'
actual=$("$wine_sh" "$probe" 0 "a b" "café" 'q"uote' '')
[ "$actual" = "$expected" ] || fail "arguments: got $actual, expected $expected"

# Side by side: each keeps its own status.
pids=""
for code in 3 4 5 6; do
  "$wine_sh" "$probe" "$code" >/dev/null &
  pids="$pids $!:$code"
done
for entry in $pids; do
  wait "${entry%%:*}"
  status=$?
  [ "$status" -eq "${entry##*:}" ] || fail "side by side, exit code ${entry##*:}: status $status"
done

[ "$failures" -eq 0 ] && echo "wine.sh: all checks passed"
exit "$failures"
