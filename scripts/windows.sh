#!/usr/bin/env bash
# make windows: build-windows/quellbox-plugin.exe, the plugin as one static Windows executable,
# cross-compiled with Debian's mingw-w64 (cmake/mingw-w64.cmake). More targets may be named:
# scripts/windows.sh all (the test programs too).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh windows
dir=${BUILD_WINDOWS:-build-windows}
# The toolchain is read on the first configure only (CMake warns about it on later ones).
toolchain=()
[ -f "$dir/CMakeCache.txt" ] || toolchain=(--toolchain cmake/mingw-w64.cmake)
cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TOOLS=OFF \
  -DQB_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" --target quellbox-plugin "$@" -j "$(nproc 2>/dev/null || echo 2)"
echo "$dir/quellbox-plugin.exe: $(stat -c %s "$dir/quellbox-plugin.exe") bytes"
