#!/usr/bin/env bash
# make test-windows: the Windows build's unit tests under Wine, then the black-box scenarios
# (tests/blackbox) against build-windows/quellbox-plugin.exe under Wine, with the Linux-side
# fakes on the real ports in a private network namespace; among them entry.tp's Windows start
# command, run from a plugins folder whose path holds a space.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
win=${BUILD_WINDOWS:-build-windows}
native=${BUILD:-build}
start=$(date +%s)

# The Windows test programs (all that the cross build registers with CTest), and the scenario
# program with the fakes built for this machine.
scripts/windows.sh all
scripts/bootstrap.sh base
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" --target test_blackbox entry_tp -j "$jobs"

# One Wine prefix for this run, prepared once (its first start takes seconds).
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-test-windows.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The launcher that hands entry.tp's Windows start command to CreateProcessW, for the scenario
# that starts the plugin from a plugins folder whose path holds a space.
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static \
  -o "$work/start-command.exe" tests/blackbox/start_command.cpp
echo "Preparing a Wine prefix"
/usr/lib/wine/wine64 wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
# The registry is on disk once the wineserver has gone.
/usr/lib/wine/wineserver -w

echo "Windows unit tests under Wine"
status=0
ctest --test-dir "$win" --output-on-failure -j "$jobs" || status=1
/usr/lib/wine/wineserver -w

echo "Black-box scenarios: $win/quellbox-plugin.exe under Wine"
QB_WINE_PREFIX=$WINEPREFIX QB_ENTRY_TP=$native/entry.tp QB_START_COMMAND_EXE=$work/start-command.exe \
  "$native/tests/blackbox/test_blackbox" -- \
  tests/blackbox/run-under-wine.sh "$win/quellbox-plugin.exe" || status=1

echo "test-windows: $(($(date +%s) - start)) s"
exit $status
