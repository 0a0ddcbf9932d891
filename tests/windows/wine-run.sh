#!/usr/bin/env bash
# Runs a Windows program under wine in the build tree's own headless prefix
# (made by tests/windows/wine-prefix.sh). Used by ctest as the emulator.
set -euo pipefail
: "${TARVOLIN_WINE_BUILD:=$(cd "$(dirname "$1")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)}"
export WINEPREFIX="${WINEPREFIX:-$TARVOLIN_WINE_BUILD/wineprefix}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# Now and then, with many programs starting at once, wine fails to start one:
# it fails within a few milliseconds, with no output at all. Starting a test
# program under wine alone takes longer than that, so only such a failure is
# tried once more (a real failure that quick would fail again).
started_us() { echo "${EPOCHREALTIME/./}"; }
for attempt in 1 2; do
  rc=0
  start=$(started_us)
  wine "$@" || rc=$?
  took_us=$(( $(started_us) - start ))
  if [ "$rc" -eq 0 ] || [ "$took_us" -ge 40000 ] || [ "$attempt" -eq 2 ]; then exit "$rc"; fi
  echo "wine-run: $(basename "$1") failed to start (exit $rc after ${took_us} us); starting it once more" >&2
done
