#!/usr/bin/env bash
# make sanitize: the test suite built with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan, with clang) and with ThreadSanitizer (build-tsan, with g++), then run in each.
# Both builds go side by side; the tests run one build after the other. No suppressions: any
# report fails its test, and so the run.
#
# The simulators, the entry.tp generator and the benchmark are left out (QB_BUILD_TOOLS=OFF):
# they are tested in the normal build, and leaving them out halves the time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh base clang

jobs=$(nproc 2>/dev/null || echo 2)

configure() {  # sanitizer, build folder, compiler, optimisation
  # A tree set up with another compiler starts afresh: CMake would start it again itself, and
  # lose the options given here.
  local cached
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$2/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$cached" ] && [ "$cached" != "$3" ] && [ "$cached" != "$(command -v "$3")" ]; then
    rm -rf "$2"
  fi
  # -g1: line numbers in reports, at little cost to the build.
  cmake -S . -B "$2" -DCMAKE_CXX_COMPILER="$3" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$4 -g1" -DQB_SANITIZE="$1" -DQB_BUILD_TOOLS=OFF >/dev/null
}

# The builds are most of the time this takes. AddressSanitizer with UndefinedBehaviorSanitizer:
# clang at -O0 builds in about half the time g++ takes (Beast's translation units the most),
# and at -O1 Beast's take twice as long again. ThreadSanitizer wants -O1 to run at a usable
# speed; there g++ is the quicker of the two.
configure address build-asan clang++-14 -O0
configure thread build-tsan g++ -O1
cmake --build build-asan -j "$jobs" >build-asan/build.log 2>&1 &
asan_build=$!
cmake --build build-tsan -j "$jobs" >build-tsan/build.log 2>&1 &
tsan_build=$!
status=0
wait "$asan_build" || { tail -40 build-asan/build.log >&2; status=1; }
wait "$tsan_build" || { tail -40 build-tsan/build.log >&2; status=1; }
[ "$status" -eq 0 ] || exit 1

# A report ends the process with an error, so the test that caused it fails with it.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== ThreadSanitizer"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"
