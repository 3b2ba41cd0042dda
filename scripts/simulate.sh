#!/usr/bin/env bash
# make simulate: the whole plugin under the simulator (tests/sim), on one thread, with every
# outside event drawn from a seed.
#
#   make simulate SEEDS=N    N new seeds; each failing one is printed with its steps
#   make simulate SEED=S     seed S again, its steps and the digest of its run
#
# STEPS (default 1000) sets the outside events a seed draws; SIM_TRACE=1 with SEED puts the
# plugin's log among the steps.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
steps=${STEPS:-1000}
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target quellbox-simulate >/dev/null
simulator="$build/tests/sim/quellbox-simulate"
if [ -n "${SEED:-}" ]; then
  exec "$simulator" --seed "$SEED" --steps "$steps"
fi
exec "$simulator" --seeds "${SEEDS:-1000}" --steps "$steps"
