#!/usr/bin/env bash
# Creates (once) a headless wine prefix inside the Windows build folder.
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: creating the prefix $WINEPREFIX"
  # No Mono/Gecko downloads: nothing here needs them.
  WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# A Windows account always has its Startup folder (wine spells it StartUp).
for programs in "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs; do
  [ -d "$programs" ] || continue
  if [ -z "$(find "$programs" -maxdepth 1 -iname startup)" ]; then mkdir "$programs/StartUp"; fi
done
# One wineserver for the whole test run: with a server per program, the many
# programs ctest starts at once race its start and stop, and a program now and
# then fails before it runs (no output at all). It ends 30 s after the last one.
wineserver -p30
