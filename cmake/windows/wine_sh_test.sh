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

# A lock held past the bound: wine.sh gives up and says who took it.
lock=${VESK_WINE_PREFIX:-$(cd "$(dirname "$wine_sh")/.." && pwd)/build/windows/wine-prefix}.lock
(exec 8>>"$lock" && flock 8 && echo "pid 1 at 00:00:00, running a stuck test" >"$lock" && exec sleep 10) &
holder=$!
sleep 1
said=$(VESK_WINE_LOCK_WAIT=1 "$wine_sh" "$probe" 0 2>&1 >/dev/null)
status=$?
kill "$holder"
wait "$holder" 2>/dev/null
[ "$status" -eq 1 ] || fail "lock held: status $status, expected 1"
case $said in
  *"still locked after 1 s, taken by: pid 1 at 00:00:00, running a stuck test"*) ;;
  *) fail "lock held: said: $said" ;;
esac

[ "$failures" -eq 0 ] && echo "wine.sh: all checks passed"
exit "$failures"
