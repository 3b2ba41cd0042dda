#!/usr/bin/env bash
# make test-macos: the universal macOS program checked on its bytes, as far as a machine that
# cannot run it can check it, and the simulators built for macOS (not run) so that what a Mac
# user builds stays buildable. tests/macos/macho-check reads the file itself (what each check
# catches: tests/macos/checks.hpp); LLVM's tools read the same facts again, as a second
# opinion on the reader; tests/macos/test_macho_check proves every check fails on a copy of
# the program corrupted to break it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
dir=${BUILD_MACOS:-build-macos}
native=${BUILD:-build}
program=$dir/quellbox-plugin-macos
start=$(date +%s)

scripts/macos.sh macos-sims-check
echo "tp-sim and quellbox-sim compile for macOS (arm64)"

# The checker and its test, for this machine.
scripts/bootstrap.sh base
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" --target macho-check test_macho_check -j "$jobs"

status=0
echo "The universal program, on its bytes"
"$native/tests/macos/macho-check" "$program" tests/macos/catching_functions.txt || status=1

echo "The same facts as LLVM's tools read them"
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
check "llvm-lipo: the slices are x86_64 and arm64" test "$(llvm-lipo-14 -archs "$program" | xargs)" = "x86_64 arm64"
for arch in arm64 x86_64; do
  # llvm-otool-14 ignores -arch in a universal file; llvm-objdump-14 honours --arch.
  headers=$(llvm-objdump-14 --macho --arch="$arch" --private-headers "$program")
  upper=$(echo "$arch" | tr '[:lower:]' '[:upper:]')
  check "llvm-objdump: $arch is a position-independent executable" \
    grep -qE "^MH_MAGIC_64 +$upper .* EXECUTE .* PIE( |$)" <<<"$headers"
  minos=$(awk '$2 == "LC_BUILD_VERSION" {b = 1} b && $1 == "minos" {print $2; exit}' <<<"$headers")
  check "llvm-objdump: $arch needs macOS 11.0 (it says $minos)" test "$minos" = 11.0
  libraries=$(llvm-objdump-14 --macho --arch="$arch" --dylibs-used "$program" | tail -n +2 | awk '{print $1}')
  check "llvm-objdump: $arch loads only /usr/lib/libSystem.B.dylib" test "$libraries" = /usr/lib/libSystem.B.dylib
done
check "llvm-objdump: the arm64 slice carries LC_CODE_SIGNATURE" \
  grep -q "cmd LC_CODE_SIGNATURE" <<<"$(llvm-objdump-14 --macho --arch=arm64 --private-headers "$program")"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ] || status=1

echo "Each check fails on a corrupted copy"
QB_MACOS_PROGRAM=$program "$native/tests/macos/test_macho_check" || status=1

echo "test-macos: $(($(date +%s) - start)) s"
exit $status
