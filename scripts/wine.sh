#!/bin/sh
# Runs a Windows program under Wine as the Windows tests do:
#   scripts/wine.sh PROGRAM [ARGS...]
# The exit status is the program's exit code's low 8 bits, or 1 when those are
# 0 and the code is not (Wine's rule: no failure reads as success).
#
# The prefix is the Windows build's own, build/windows/wine-prefix: it goes
# away with the build tree, does not depend on HOME (tests change it), and
# keeps its Wine server apart from other checkouts. VESK_WINE_PREFIX moves it.
# VESK_WINE_LOCK_WAIT bounds the wait for the prefix's lock (seconds, 240).
# cmake/windows/wine_sh_test.sh checks this script.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: scripts/wine.sh PROGRAM [ARGS...]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${VESK_WINE_PREFIX:-$root/build/windows/wine-prefix}
# Quiet debug output; no offer to download Mono or Gecko when the prefix is made.
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
WINEARCH=win64
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH

# The server and the processes that start a Wine session (services.exe,
# explorer.exe, ...) outlive the first program. Started by that program they
# would hold its stdout and stderr, and CTest would wait for them; so they are
# started here with their output detached. The server stays 30 s after its
# last program, long enough to carry a whole test run, then ends by itself.
# One caller at a time: tests run side by side and the first one makes the
# prefix. What outlives this script must not inherit the lock (9>&-), or the
# lock would be held until the server ends.
# The wait is bounded: making a prefix takes a minute at most (about 20 s
# here), so a holder past that is stuck, and CTest would end us later with no
# word of whom. The holder writes who it is into the lock file (opened to
# append, so waiting erases nothing).
mkdir -p "$WINEPREFIX"
lock=$WINEPREFIX.lock
lock_wait=${VESK_WINE_LOCK_WAIT:-240}
exec 9>>"$lock"
if ! flock -w "$lock_wait" 9; then
  echo "wine.sh: $lock still locked after $lock_wait s, taken by: $(cat "$lock")" >&2
  exit 1
fi
echo "pid $$ at $(date +%T), running $*" >"$lock"
server_status=0
wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || server_status=$?
case $server_status in
  0) # A new session: make the prefix the first time, start the session's processes.
     if ! wine wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
       echo "wine.sh: wineboot -i failed for prefix $WINEPREFIX" >&2
       exit 1
     fi ;;
  2) ;; # A server for this prefix is already running.
  *) echo "wine.sh: wineserver failed (status $server_status) for prefix $WINEPREFIX" >&2
     exit 1 ;;
esac
# Windows ends a crashing program at once when its job says so, as
# testkit's jobs do; Wine ignores that and starts winedbg, which holds the
# program and its output for seconds. The prefix names a debugger that
# does not exist, so that a crash ends there as on Windows.
no_debugger=$WINEPREFIX/.crash-debugger-none
if [ ! -e "$no_debugger" ]; then
  if ! wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
         /d no-crash-debugger /f </dev/null >/dev/null 2>&1 9>&-; then
    echo "wine.sh: cannot set the crash debugger of prefix $WINEPREFIX" >&2
    exit 1
  fi
  : >"$no_debugger"
fi
exec 9>&-

exec wine "$@"
