#!/usr/bin/env bash
# Runs a Windows program under wine in the build tree's own headless prefix
# (made by tests/windows/wine-prefix.sh). Used by ctest as the emulator.
set -euo pipefail
: "${TARVOLIN_WINE_BUILD:=$(cd "$(dirname "$1")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)}"
export WINEPREFIX="${WINEPREFIX:-$TARVOLIN_WINE_BUILD/wineprefix}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
