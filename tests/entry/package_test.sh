#!/usr/bin/env bash
# package_test.sh REPO GENERATED_ENTRY_TP: runs scripts/package.sh on stand-in binaries and
# checks the .tpp as Touch Portal's import sees it: one root folder QuellBox/ with entry.tp,
# start.sh, both binaries runnable and the icons; then starts the plugin through start.sh
# after the run bit is gone, as it may be after an import.
set -euo pipefail
repo=$1
generated=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

mkdir -p "$work/build" "$work/build-windows"
cp "$generated" "$work/build/entry.tp"
# shellcheck disable=SC2016 # expanded by the stand-in when it runs
printf '#!/bin/sh\necho "plugin started in $(pwd) with $# arguments"\n' >"$work/build/quellbox-plugin"
chmod 755 "$work/build/quellbox-plugin"
printf 'MZ stand-in\n' >"$work/build-windows/quellbox-plugin.exe"

BUILD=$work/build WINDOWS_BUILD=$work/build-windows "$repo/scripts/package.sh" >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAILED: package.sh"; exit 1; }
tpp=$work/build/QuellBox.tpp

# name and mode of every entry, e.g. "-rwxr-xr-x QuellBox/start.sh"
zipinfo "$tpp" | awk '$1 ~ /^[-d]/ {print $1, $NF}' | sort -k2 >"$work/listing"
cat "$work/listing"
expected_files() {
  echo "QuellBox/"
  echo "QuellBox/entry.tp"
  echo "QuellBox/icons/"
  for png in "$repo"/packaging/icons/*.png; do echo "QuellBox/icons/$(basename "$png")"; done
  echo "QuellBox/quellbox-plugin"
  echo "QuellBox/quellbox-plugin.exe"
  echo "QuellBox/start.sh"
}
check "the zip holds exactly the plugin folder" \
  diff <(awk '{print $2}' "$work/listing" | sort) <(expected_files | sort)
mode_of() { awk -v f="$1" '$2 == f {print $1}' "$work/listing"; }
for f in QuellBox/quellbox-plugin QuellBox/quellbox-plugin.exe QuellBox/start.sh; do
  check "$f keeps its run bit in the zip" test "$(mode_of "$f")" = "-rwxr-xr-x"
done
check "entry.tp is not executable" test "$(mode_of QuellBox/entry.tp)" = "-rw-r--r--"
check "the packaged entry.tp is the generated one" \
  cmp <(unzip -p "$tpp" QuellBox/entry.tp) "$generated"

# An import that drops modes: start.sh must still start the binary, from the plugin folder.
mkdir "$work/plugins"
unzip -q "$tpp" -d "$work/plugins"
chmod -x "$work/plugins/QuellBox/quellbox-plugin"
out=$(cd / && sh "$work/plugins/QuellBox/start.sh" quellbox-plugin)
check "start.sh starts a binary without its run bit, in its folder" \
  test "$out" = "plugin started in $work/plugins/QuellBox with 0 arguments"
check "start.sh refuses a path" \
  bash -c "! sh '$work/plugins/QuellBox/start.sh' ../x 2>/dev/null"

# On a Mac (uname -s says Darwin) there is no program to start: one line on standard error and
# a failing status, and the Linux binary is left alone.
mkdir "$work/mac"
# shellcheck disable=SC2016 # expanded by the stub when it runs
printf '#!/bin/sh\n[ "$1" = -s ] && echo Darwin || echo "stub uname: unexpected $*" >&2\n' >"$work/mac/uname"
chmod 755 "$work/mac/uname"
mac_status=0
PATH="$work/mac:$PATH" sh "$work/plugins/QuellBox/start.sh" quellbox-plugin \
  >"$work/mac/out" 2>"$work/mac/err" || mac_status=$?
cat "$work/mac/err"
check "start.sh on macOS fails" test "$mac_status" -ne 0
check "start.sh on macOS starts nothing" test ! -s "$work/mac/out"
check "start.sh on macOS says so in one line on standard error" \
  test "$(wc -l <"$work/mac/err")" -eq 1 -a -n "$(grep -F 'no macOS program' "$work/mac/err")"

# A generated file that was not committed is not packaged.
echo '{}' >"$work/build/entry.tp"
check "package.sh refuses an entry.tp that differs from the committed copy" \
  bash -c "! BUILD='$work/build' '$repo/scripts/package.sh' >/dev/null 2>&1"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
