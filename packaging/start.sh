#!/bin/sh
# Touch Portal starts the plugin as `sh <plugins folder>/QuellBox/start.sh quellbox-plugin`.
# Going through sh makes the start independent of whether Touch Portal's import kept the
# binary's run bit: it is set again here. exec leaves one process, the plugin itself, for
# Touch Portal to stop after closePlugin.
# The package carries programs for Linux and Windows only; on a Mac the Linux one would fail in
# a way that says nothing, so say what is missing instead.
if [ "$(uname -s)" = Darwin ]; then
  echo "start.sh: this QuellBox package holds no macOS program; the plugin runs on Windows and Linux" >&2
  exit 3
fi
cd "$(dirname "$0")" || exit 1
prog=${1:-quellbox-plugin}
case $prog in
  '' | */* | .*)
    echo "start.sh: expected the plugin's file name in $(pwd), got '$prog'" >&2
    exit 2
    ;;
esac
if [ ! -x "./$prog" ]; then
  chmod +x "./$prog" || exit 1
fi
exec "./$prog"
