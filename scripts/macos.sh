#!/usr/bin/env bash
# make macos: build-macos/quellbox-plugin-macos, the plugin as one universal macOS program
# (arm64 and x86_64, macOS 11.0 and later), cross-compiled with Zig (cmake/zig-macos.cmake):
# each slice in a build tree of its own, build-macos/arm64 and build-macos/x86_64, then joined
# with llvm-lipo. More targets may be named for the arm64 tree: scripts/macos.sh macos-sims-check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh macos
zig=$(scripts/macos-toolchain.sh)
dir=${BUILD_MACOS:-build-macos}
jobs=$(nproc 2>/dev/null || echo 2)
# Zig's cache (the libc++ it builds for each target, the objects it keeps) beside the toolchain.
export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-$PWD/.cache/zig}
export ZIG_LOCAL_CACHE_DIR=$ZIG_GLOBAL_CACHE_DIR

build_slice() {  # build_slice ARCH TARGET...
  local arch=$1 tree=$dir/$1 start
  shift
  start=$(date +%s)
  # The toolchain is read on the first configure only (CMake warns about it on later ones).
  local toolchain=()
  [ -f "$tree/CMakeCache.txt" ] || toolchain=(--toolchain cmake/zig-macos.cmake)
  cmake -S . -B "$tree" "${toolchain[@]}" -DQB_MACOS_ARCH="$arch" -DQB_ZIG="$zig" \
    -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF -DQB_BUILD_TOOLS=ON >/dev/null
  cmake --build "$tree" --target "$@" -j "$jobs"
  echo "macOS $arch: $(stat -c %s "$tree/quellbox-plugin") bytes, built in $(($(date +%s) - start)) s"
}

build_slice arm64 quellbox-plugin "$@"
build_slice x86_64 quellbox-plugin
program=$dir/quellbox-plugin-macos
llvm-lipo-14 -create "$dir/arm64/quellbox-plugin" "$dir/x86_64/quellbox-plugin" -output "$program.partial"
mv "$program.partial" "$program"
echo "$program: $(stat -c %s "$program") bytes"
