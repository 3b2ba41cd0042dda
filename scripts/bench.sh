#!/usr/bin/env bash
# make bench: the end-to-end benchmark of build/quellbox-plugin (bench/, build/qb_bench).
# It listens on the plugin's real ports, 12136 and 3492, so it runs in a private network
# namespace of its own (unshare -rn) and never on the machine's network.
# scripts/bench.sh --plugin PATH measures another build of the plugin (a saved binary, say).
# scripts/bench.sh --instructions or --syscalls counts instructions (valgrind) or system calls
# (strace) per press instead of timing.
set -euo pipefail
build=${BUILD:-build}
plugin=
mode=
options=()
while (($#)); do
  case "$1" in
    --plugin)
      [[ $# -ge 2 ]] || { echo "make bench: --plugin needs a path" >&2; exit 2; }
      plugin=$2
      # As the caller gave it, before the cd below.
      [[ "$plugin" == /* ]] || plugin=$PWD/$plugin
      shift 2
      ;;
    --instructions | --syscalls)
      mode=$1
      shift
      ;;
    *)
      options+=("$1")
      shift
      ;;
  esac
done
cd "$(dirname "$0")/.."
plugin=${plugin:-$build/quellbox-plugin}

if [[ "${QB_BENCH_IN_NAMESPACE:-}" != 1 ]]; then
  if [[ ! -x "$plugin" ]]; then
    echo "make bench: $plugin is missing; run make build first (or give --plugin PATH)." >&2
    exit 1
  fi
  cmake --build "$build" --target qb_bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  if ! command -v unshare >/dev/null 2>&1 || ! unshare -rn true 2>/dev/null; then
    echo "make bench: no private network namespace is available here (unshare -rn failed)." >&2
    echo "The benchmark needs one because it uses the plugin's real ports (12136, 3492);" >&2
    echo "it does not run on the machine's own network. Nothing was measured." >&2
    exit 1
  fi
  QB_BENCH_IN_NAMESPACE=1 exec unshare -rn "$PWD/scripts/bench.sh" --plugin "$plugin" ${mode:+"$mode"} \
    ${options[@]+"${options[@]}"}
fi

if command -v ip >/dev/null 2>&1; then
  ip link set lo up
else
  echo "make bench: ip (iproute2) is missing, so loopback cannot be brought up." >&2
  exit 1
fi
if [[ -z "$mode" ]]; then
  exec "$build/qb_bench" --plugin "$plugin" ${options[@]+"${options[@]}"}
fi

# --instructions and --syscalls count instead of timing: every subject runs 1,000 and then
# 3,000 paced presses under valgrind's callgrind (user-space instructions) or strace -f -c
# (system calls), and the difference over 2,000 is the count per press, without the start and
# the pairing. Counts, unlike times, barely change from run to run.
tool=valgrind flag=--callgrind
[[ "$mode" == --syscalls ]] && tool=strace flag=--strace
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "make bench: $mode needs $tool." >&2
  exit 1
fi
counts=$(mktemp -d /tmp/qb_bench_counts.XXXXXX)
for presses in 1000 3000; do
  mkdir "$counts/$presses"
  echo "  $presses paced presses under $tool" >&2
  "$build/qb_bench" --plugin "$plugin" --quick --only-paced-presses \
    --presses "$presses" "$flag" "$counts/$presses" \
    >"$counts/$presses.txt" 2>&1 || true
done
if [[ "$mode" == --instructions ]]; then
  echo "user-space instructions per paced press (callgrind: (3,000 presses - 1,000) / 2,000):"
  for first in "$counts"/1000/*; do
    name=${first##*/}
    [[ -f "$counts/3000/$name" ]] || continue
    total() { sed -n 's/^totals: //p' "$1"; }
    printf '  %-36s %8d\n' "$name" $((($(total "$counts/3000/$name") - $(total "$first")) / 2000))
  done
  echo "(profiles in $counts; callgrind_annotate --inclusive=yes FILE shows where they go)"
else
  echo "system calls per paced press (strace -f -c: (3,000 presses - 1,000) / 2,000):"
  for first in "$counts"/1000/*; do
    name=${first##*/}
    [[ -f "$counts/3000/$name" ]] || continue
    # The calls column of each system call, and of the total line.
    awk -v name="$name" '
      $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ { calls[FILENAME == ARGV[1] ? "a" : "b", $NF] = $4; seen[$NF] = 1 }
      END {
        line = ""
        for (call in seen) {
          per = (calls["b", call] - calls["a", call]) / 2000
          if (call == "total") total = per
          else if (per >= 0.05) line = line sprintf(" %s %.1f", call, per)
        }
        printf "  %-36s %5.1f:%s\n", name, total, line
      }' "$first" "$counts/3000/$name"
  done
  echo "(strace's summaries in $counts)"
fi
