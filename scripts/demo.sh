#!/usr/bin/env bash
# make demo: a guided tour of build/quellbox-plugin between the two simulators, tp-sim (Touch
# Portal) and quellbox-sim (QuellBox). The steps are in scripts/demo/tour.sh; this file starts
# and stops the programs, keeps the simulators in step with each other and prints the transcript.
#
# The plugin only knows the real ports, 12136 and 3492, so the tour runs in a private network
# namespace (and, where the kernel allows it, a private PID namespace, so that nothing it started
# can outlive it). Without namespaces it falls back to the machine's loopback and says so.
#
# How the simulators are kept in step: both read their commands from a FIFO, and all three
# programs append their output to one file, the simulators with a label in front of each line.
# Lines land in that file in the order things happened. To end a step the script sends each
# simulator "echo @sync N" after the step's "wait" commands, and waits for that line to appear.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
demo_dir=scripts/demo

# ---- outside: choose the isolation and start again inside it ---------------------------------

# QB_DEMO_ISOLATION asks for one of the three ways (namespaces, network, loopback) instead of
# the first that works, to test each; QB_DEMO_REQUIRE_NAMESPACE=1 (the test) refuses loopback.
if [[ "${QB_DEMO_INSIDE:-}" != 1 ]]; then
  for program in quellbox-plugin tp-sim quellbox-sim entry.tp; do
    if [[ ! -e "$build/$program" ]]; then
      echo "make demo: $build/$program is missing; run make build first." >&2
      exit 1
    fi
  done
  export QB_DEMO_INSIDE=1
  wanted=${QB_DEMO_ISOLATION:-}
  can_unshare() { command -v unshare >/dev/null 2>&1 && unshare "$@" true 2>/dev/null; }
  if ! command -v ip >/dev/null 2>&1; then
    : # without ip (iproute2) a new namespace's loopback stays down
  elif [[ -z "$wanted" || "$wanted" == namespaces ]] && can_unshare -rnpf --mount-proc; then
    QB_DEMO_ISOLATION=namespaces exec unshare -rnpf --mount-proc "$0" "$@"
  elif [[ -z "$wanted" || "$wanted" == network ]] && can_unshare -rn; then
    QB_DEMO_ISOLATION=network exec unshare -rn "$0" "$@"
  fi
  if [[ "${QB_DEMO_REQUIRE_NAMESPACE:-}" == 1 ]]; then
    echo "make demo: no private network namespace here (unshare -rn, ip); not run on the" >&2
    echo "machine's own ports." >&2
    exit 77
  fi
  QB_DEMO_ISOLATION=loopback exec "$0" "$@"
fi

# ---- inside --------------------------------------------------------------------------------

case "$QB_DEMO_ISOLATION" in
  namespaces | network) ip link set lo up ;;
esac
export LC_ALL=C # a decimal point in $EPOCHREALTIME, for awk

work=$(mktemp -d "${TMPDIR:-/tmp}/quellbox-demo.XXXXXX")
log=$work/transcript # the three programs' output, in the order it was written
tp_pid="" qb_pid="" plugin_pid=""
step_number=0 step_title="setting up" sync_count=0 shown=0
previous_states="" last_time=0
plugin_expected_gone=0

# Ends each process the tour started that is still running, waits for it, removes the files.
cleanup() {
  local pid
  exec 3>&- 4>&-
  for pid in $plugin_pid $tp_pid $qb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $plugin_pid $tp_pid $qb_pid; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "make demo: interrupted" >&2; exit 130' INT
trap 'echo; echo "make demo: terminated" >&2; exit 143' TERM

# Prints what has not been shown yet, then why the tour stopped, and exits with status 1.
fail() {
  if [[ -f "$log" ]] && (($(wc -l <"$log") > shown)); then
    echo "   (the rest of the transcript, as it stands)"
    tail -n +"$((shown + 1))" "$log" | sed 's/^/   | /'
  fi
  echo >&2
  echo "make demo: step $step_number ($step_title) failed: $*" >&2
  exit 1
}

alive() { kill -0 "$1" 2>/dev/null; }

# A simulator that has stopped did so because a command of the tour failed (--strict).
check_running() {
  local stopped=()
  [[ -z "$tp_pid" ]] || alive "$tp_pid" || stopped+=(tp-sim)
  [[ -z "$qb_pid" ]] || alive "$qb_pid" || stopped+=(quellbox-sim)
  ((${#stopped[@]} == 0)) || fail "${stopped[*]} stopped (see error: above)"
  if [[ -n "$plugin_pid" && "$plugin_expected_gone" == 0 ]] && ! alive "$plugin_pid"; then
    local status=0
    wait "$plugin_pid" || status=$?
    plugin_pid=""
    fail "the plugin exited by itself, with status $status"
  fi
}

# tp / qb COMMAND: types a command line into that simulator.
tp() { printf '%s\n' "$*" >&3; }
qb() { printf '%s\n' "$*" >&4; }

# sync tp|qb: waits until that simulator has run every command sent to it so far.
sync() {
  local sim=$1 marker
  sync_count=$((sync_count + 1))
  marker="@sync $sync_count"
  "$sim" "echo $marker"
  local deadline=$((SECONDS + 20))
  until grep -qE -- "^@$sim (\[ *[0-9.]+\] )?$marker\$" "$log"; do
    check_running
    ((SECONDS < deadline)) || fail "$sim did not get through its commands in 20 s"
    sleep 0.02
  done
}

# step TITLE LINE...: prints the heading of the next step and its explanation.
step() {
  step_number=$((step_number + 1))
  step_title=$1
  shift
  echo
  echo "$step_number. $step_title"
  local line
  for line in "$@"; do
    echo "   $line"
  done
  echo
}

# Renders the transcript up to the line numbered $1 and remembers where it stopped.
render_to() {
  local upto=$1
  ((upto > shown)) || return 0
  sed -n "$((shown + 1)),${upto}p" "$log" |
    awk -v previous="$previous_states" -v last_time="$last_time" -v tp_start="$tp_start" \
      -v qb_start="$qb_start" -v tour_start_tod="$tour_start_tod" -v carry_file="$work/carry" \
      -f "$demo_dir/render.awk"
  shown=$upto
  { read -r previous_states && read -r last_time; } <"$work/carry"
}

# end_step: lets both simulators get through the step's commands, then has tp-sim show what
# Touch Portal holds, and prints the step's part of the transcript with the table.
end_step() {
  sync qb
  # Lines that follow the last awaited one (the rest of a status push) come within
  # milliseconds; the pause keeps them in their own step.
  tp "sleep 0.2"
  tp "show states"
  tp "show settings"
  sync tp
  render_to "$(grep -nE -- "^@tp (\[ *[0-9.]+\] )?@sync $sync_count\$" "$log" | cut -d: -f1)"
}

# Each program gets a process group of its own (set -m), so that Ctrl-C reaches only this
# script, which then ends them in order.
start_plugin() {
  set -m
  # A log file of this tour's own, not the one beside the program that a run by hand writes.
  "$build/quellbox-plugin" --log-file "$work/QuellBox.log" </dev/null >>"$log" 2>&1 &
  plugin_pid=$!
  set +m
}

# expect_plugin_exit: the plugin must end by itself, with status 0, within 3 s (of the call,
# which comes right after the command that ends it).
expect_plugin_exit() {
  plugin_expected_gone=1
  local deadline=$((SECONDS + 3)) status=0
  while alive "$plugin_pid"; do
    ((SECONDS < deadline)) || fail "the plugin is still running 3 s after closePlugin"
    sleep 0.02
  done
  wait "$plugin_pid" || status=$?
  plugin_pid=""
  ((status == 0)) || fail "the plugin exited with status $status"
}

# ---- the tour ------------------------------------------------------------------------------

if [[ "$QB_DEMO_ISOLATION" == loopback ]]; then
  where="It runs on this machine's loopback, on the real ports 12136 and 3492, because no
private network namespace is available here (unshare -rn failed): Touch Portal and QuellBox
must not be running."
else
  where="It runs in a private network namespace, on the real ports 12136 and 3492, where
nothing else on the machine can see it or get in its way."
fi
cat <<EOF
make demo: a tour of the QuellBox plugin (build/quellbox-plugin) between two stand-ins:
tp-sim plays Touch Portal, quellbox-sim plays QuellBox, and a script types their commands.
$where

Each line has the seconds since the start and the program that printed it. "<-" is a
message that program received, "->" one it sent, "\$" a command typed into a simulator;
"plugin" lines are the plugin's own log. State updates in a row are joined into one line.
After each step, a table of what Touch Portal holds: the plugin's six states and its
"Connection status" setting; * marks a value that changed during the step.
EOF

: >"$log"
mkfifo "$work/tp.in" "$work/qb.in"
# The plugin takes the reconnection interval from the pairing's info for its whole run: 1 s
# keeps the waits for QuellBox short.
tp_options=(--strict --timestamps --label "@tp " --wait-timeout 5 --entry "$build/entry.tp" --setting reconnection=1)
qb_options=(--strict --timestamps --label "@qb " --wait-timeout 5 --custom-actions "raise-hand,react-clap")
# The transcript's times count from here. The plugin's log has the local time of day.
tour_start=$EPOCHREALTIME
zone=$(date +%z) # +HHMM or -HHMM
zone_seconds=$((10#${zone:1:2} * 3600 + 10#${zone:3:2} * 60))
[[ "${zone:0:1}" != - ]] || zone_seconds=$((-zone_seconds))
tour_start_tod=$(awk -v t="$tour_start" -v z="$zone_seconds" 'BEGIN { printf "%.6f", (t + z) % 86400 }')
since_start() { awk -v t="$EPOCHREALTIME" -v s="$tour_start" 'BEGIN { printf "%.6f", t - s }'; }
set -m
qb_start=$(since_start)
"$build/quellbox-sim" "${qb_options[@]}" <"$work/qb.in" >>"$log" 2>&1 &
qb_pid=$!
tp_start=$(since_start)
"$build/tp-sim" "${tp_options[@]}" <"$work/tp.in" >>"$log" 2>&1 &
tp_pid=$!
set +m
# Read and write, so that opening never blocks, whatever became of the reader.
exec 3<>"$work/tp.in" 4<>"$work/qb.in"
# A simulator takes commands once it listens.
sync qb
sync tp

# shellcheck source=scripts/demo/tour.sh
source "$demo_dir/tour.sh"

# Both simulators end at the end of their input; then nothing of the tour is left.
qb quit
tp quit
exec 3>&- 4>&-
for sim in tp-sim quellbox-sim; do
  if [[ $sim == tp-sim ]]; then pid=$tp_pid; else pid=$qb_pid; fi
  deadline=$((SECONDS + 5))
  while alive "$pid"; do
    ((SECONDS < deadline)) || fail "$sim is still running 5 s after the end of its commands"
    sleep 0.02
  done
  status=0
  wait "$pid" || status=$?
  if [[ $sim == tp-sim ]]; then tp_pid=""; else qb_pid=""; fi
  ((status == 0)) || fail "$sim ended with status $status"
done
echo
echo "   Then both simulators reach the end of their commands and stop:"
render_to "$(wc -l <"$log")"

warnings=$(grep -cE '^@(tp|qb) (\[ *[0-9.]+\] )?(warning|error):' "$log" || true)
if ((warnings > 0)); then
  echo >&2
  echo "make demo: the tour got through, but the simulators printed $warnings warning or error" >&2
  echo "lines (above): the plugin sent something Touch Portal or QuellBox would frown on." >&2
  exit 1
fi

cat <<'EOF'

The tour is over: the plugin exited with status 0 when Touch Portal closed it, both simulators
stopped, and nothing it started is left running.

To try the plugin yourself, run the simulators and the plugin in three terminals and type
commands into them: docs/simulators.md, "Trying it by hand".
EOF
