#!/usr/bin/env bash
# run-under-wine.sh PROGRAM.exe [ARGS...]: runs a Windows program under Wine with a prefix and
# a wineserver of its own, and exits with the program's status.
#
# Wine programs open their sockets in the wineserver process and find a running wineserver
# through TMPDIR; a private TMPDIR per run makes a fresh wineserver start here, in the caller's
# network namespace, rather than reusing one that lives in another. QB_WINE_PREFIX names a
# prepared prefix (wineboot done: that takes seconds); each run gets a copy of hard links.
set -u
template=${QB_WINE_PREFIX:?QB_WINE_PREFIX must name a prepared Wine prefix}
wine=${QB_WINE:-/usr/lib/wine/wine64}
wineserver=${QB_WINESERVER:-/usr/lib/wine/wineserver}

run=$(mktemp -d "${TMPDIR:-/tmp}/qb-wine-run.XXXXXX") || exit 125
cleanup() {
  WINEPREFIX=$run/prefix TMPDIR=$run/tmp "$wineserver" -k 2>/dev/null
  rm -rf "$run"
}
# Nothing in the prefix is written but the registry, which the wineserver replaces whole:
# links to the rest (hard ones on the same file system, symbolic ones elsewhere) and copies of
# those files.
if ! { cp -al "$template" "$run/prefix" 2>/dev/null || cp -as "$template" "$run/prefix"; } ||
  ! cp --remove-destination "$template"/*.reg "$run/prefix/"; then
  cleanup
  exit 125
fi
mkdir "$run/tmp"

WINEPREFIX=$run/prefix TMPDIR=$run/tmp WINEDEBUG=${WINEDEBUG:--all} "$wine" "$@" &
program=$!
trap 'kill -TERM "$program" 2>/dev/null' TERM INT
while :; do
  wait "$program"
  status=$?
  kill -0 "$program" 2>/dev/null || break
done
cleanup
exit "$status"
