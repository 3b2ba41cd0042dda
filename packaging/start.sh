#!/bin/sh
# Touch Portal starts the plugin as `sh <plugins folder>/QuellBox/start.sh quellbox-plugin` on
# Linux and macOS. Going through sh makes the start independent of whether Touch Portal's
# import kept the binary's run bit: it is set again here. exec leaves one process, the plugin
# itself, for Touch Portal to stop after closePlugin.
cd "$(dirname "$0")" || exit 1
prog=${1:-quellbox-plugin}
case $prog in
  '' | */* | .*)
    echo "start.sh: expected the plugin's file name in $(pwd), got '$prog'" >&2
    exit 2
    ;;
esac
# On a Mac the program is the universal one beside the Linux one. It is not notarized, and
# Gatekeeper refuses to start such a program while it carries the quarantine attribute that a
# downloaded package passes on to what it unpacks: the attribute goes, from this file only.
if [ "$(uname -s)" = Darwin ]; then
  prog=$prog-macos
  if xattr -p com.apple.quarantine "./$prog" >/dev/null 2>&1; then
    xattr -d com.apple.quarantine "./$prog" ||
      echo "start.sh: could not remove the quarantine attribute from $(pwd)/$prog" >&2
  fi
fi
if [ ! -f "./$prog" ]; then
  echo "start.sh: this QuellBox package has no $prog for $(uname -s) in $(pwd)" >&2
  exit 3
fi
if [ ! -x "./$prog" ]; then
  chmod +x "./$prog" || exit 1
fi
exec "./$prog"
