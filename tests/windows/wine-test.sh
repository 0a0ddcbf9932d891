#!/usr/bin/env bash
# Runs one Windows test program for ctest (its emulator), through wine-run.sh.
# Now and then, with many programs starting at once, wine fails to start one:
# it fails within a few milliseconds, with no output at all. Starting a test
# program under wine takes longer than that, so only such a failure is tried
# once more (a real failure that quick would fail again). Programs that get
# signals (the smoke test's server) go through wine-run.sh itself, which
# becomes wine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
now_us() { echo "${EPOCHREALTIME/./}"; }
for attempt in 1 2; do
  rc=0
  start=$(now_us)
  "$here/wine-run.sh" "$@" || rc=$?
  took_us=$(( $(now_us) - start ))
  if [ "$rc" -eq 0 ] || [ "$took_us" -ge 40000 ] || [ "$attempt" -eq 2 ]; then exit "$rc"; fi
  echo "wine-test: $(basename "$1") failed to start (exit $rc after ${took_us} us); starting it once more" >&2
done
