#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets of fuzz/ with clang in build-fuzz (AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage on every library), then runs the targets side by
# side, each for FUZZ_SECONDS (default 60), starting from the seed corpora in fuzz/corpus.
# Fails on any crash, sanitizer report, leak, input that hangs, or memory past the limits.
#
# New inputs the runs find go to build-fuzz/corpus/<target> (kept between local runs); the
# committed seeds are only read. A failing input is saved as build-fuzz/artifacts/<target>-*;
# replay it with: build-fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh base clang

seconds=${FUZZ_SECONDS:-60}
build="build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)
targets=(tp_lines quellbox_frames simulation)

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null
cmake --build "$build" -j "$jobs"

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

mkdir -p "$build/artifacts"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  # -entropic=0: the plain scheduler runs about twice as many inputs here; the link's own
  # thread makes coverage features noisy, which the entropic one pays for on every input.
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  "$build/fuzz_$target" "$build/corpus/$target" "fuzz/corpus/$target" \
    "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -malloc_limit_mb=64 -entropic=0 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" >"$build/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$build/$target.log")
    echo "fuzz $target: ${runs:-?} inputs in ${seconds} s, no failure, peak RSS ${rss:-?} MB"
  else
    failed=1
    echo "fuzz $target: FAILED (full log: $build/$target.log)" >&2
    grep -v '^#' "$build/$target.log" | tail -60 >&2
  fi
done
exit "$failed"
