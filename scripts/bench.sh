#!/usr/bin/env bash
# make bench: the end-to-end benchmark of build/quellbox-plugin (bench/, build/qb_bench).
# It listens on the plugin's real ports, 12136 and 3492, so it runs in a private network
# namespace of its own (unshare -rn) and never on the machine's network.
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
exec "$build/qb_bench" --plugin "$build/quellbox-plugin" "$@"
