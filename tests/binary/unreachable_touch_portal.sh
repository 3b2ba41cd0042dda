#!/usr/bin/env bash
# The real binary with nothing listening on Touch Portal's port: it must log the failure, stop
# and exit with 255. Runs in a private network namespace so the real port is certainly free.
set -u
binary=$1
if ! unshare -rn true 2>/dev/null; then
  echo "unshare -rn is not available here; running on the machine's own loopback"
  ns=()
else
  ns=(unshare -rn)
fi
out=$(timeout 10 "${ns[@]}" "$binary" --no-log-file 2>&1)
status=$?
echo "$out"
[ "$status" -eq 255 ] || { echo "exit status $status, expected 255"; exit 1; }
grep -q 'Exception in TP Client:' <<<"$out" || { echo "missing the failure line"; exit 1; }
[ "$(tail -n 1 <<<"$out" | sed 's/.*: //')" = "QuellBox stopped." ] || { echo "last line is not 'QuellBox stopped.'"; exit 1; }
grep -q $'\e\[' <<<"$out" && { echo "colour codes in output that is not a terminal"; exit 1; }
echo "ok"
