#!/usr/bin/env bash
# make bench: the end-to-end benchmark of build/quellbox-plugin (bench/, build/qb_bench).
# It listens on the plugin's real ports, 12136 and 3492, so it runs in a private network
# namespace of its own (unshare -rn) and never on the machine's network.
# scripts/bench.sh --instructions counts instructions per press instead of timing (valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

if [[ "${QB_BENCH_IN_NAMESPACE:-}" != 1 ]]; then
  if [[ ! -x "$build/quellbox-plugin" ]]; then
    echo "make bench: $build/quellbox-plugin is missing; run make build first." >&2
    exit 1
  fi
  cmake --build "$build" --target qb_bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  if ! command -v unshare >/dev/null 2>&1 || ! unshare -rn true 2>/dev/null; then
    echo "make bench: no private network namespace is available here (unshare -rn failed)." >&2
    echo "The benchmark needs one because it uses the plugin's real ports (12136, 3492);" >&2
    echo "it does not run on the machine's own network. Nothing was measured." >&2
    exit 1
  fi
  QB_BENCH_IN_NAMESPACE=1 exec unshare -rn "$0" "$@"
fi

if command -v ip >/dev/null 2>&1; then
  ip link set lo up
else
  echo "make bench: ip (iproute2) is missing, so loopback cannot be brought up." >&2
  exit 1
fi
if [[ "${1:-}" != --instructions ]]; then
  exec "$build/qb_bench" --plugin "$build/quellbox-plugin" "$@"
fi

# --instructions: the user-space instructions each subject runs per paced press, counted by
# valgrind's callgrind over two runs of 1,000 and 3,000 presses, so that the start and the
# pairing cancel out. Counts, unlike times, barely change from run to run.
if ! command -v valgrind >/dev/null 2>&1; then
  echo "make bench: --instructions needs valgrind." >&2
  exit 1
fi
counts=$(mktemp -d /tmp/qb_bench_callgrind.XXXXXX)
for presses in 1000 3000; do
  mkdir "$counts/$presses"
  echo "  $presses paced presses under callgrind" >&2
  "$build/qb_bench" --plugin "$build/quellbox-plugin" --quick --only-paced-presses \
    --presses "$presses" --callgrind "$counts/$presses" >"$counts/$presses.txt" 2>&1 || true
done
total() { sed -n 's/^totals: //p' "$1"; }
echo "user-space instructions per paced press (callgrind, (3,000 presses - 1,000) / 2,000):"
for first in "$counts"/1000/*; do
  name=${first##*/}
  name=${name%.*}
  second=$(echo "$counts/3000/$name".*)
  [[ -f "$second" ]] || continue
  printf '  %-36s %8d\n' "$name" $((($(total "$second") - $(total "$first")) / 2000))
done
echo "(the profiles are in $counts; callgrind_annotate --inclusive=yes FILE shows where)"
