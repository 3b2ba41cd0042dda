#!/usr/bin/env bash
# package_test.sh REPO GENERATED_ENTRY_TP: runs scripts/package.sh on stand-in binaries and
# checks the .tpp as Touch Portal's import sees it: one root folder QuellBox/ with entry.tp,
# start.sh, the three programs runnable and the icons; then starts the plugin through start.sh
# after the run bits are gone, as they may be after an import, on Linux and on a stubbed macOS.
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

mkdir -p "$work/build" "$work/build-windows" "$work/build-macos"
cp "$generated" "$work/build/entry.tp"
# shellcheck disable=SC2016 # expanded by the stand-in when it runs
printf '#!/bin/sh\necho "plugin started in $(pwd) with $# arguments"\n' >"$work/build/quellbox-plugin"
chmod 755 "$work/build/quellbox-plugin"
printf 'MZ stand-in\n' >"$work/build-windows/quellbox-plugin.exe"
# shellcheck disable=SC2016 # expanded by the stand-in when it runs
printf '#!/bin/sh\necho "mac plugin started in $(pwd) with $# arguments"\n' >"$work/build-macos/quellbox-plugin-macos"
chmod 755 "$work/build-macos/quellbox-plugin-macos"

BUILD=$work/build WINDOWS_BUILD=$work/build-windows MACOS_BUILD=$work/build-macos \
  "$repo/scripts/package.sh" >"$work/log" 2>&1 ||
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
  echo "QuellBox/quellbox-plugin-macos"
  echo "QuellBox/start.sh"
}
check "the zip holds exactly the plugin folder" \
  diff <(awk '{print $2}' "$work/listing" | sort) <(expected_files | sort)
mode_of() { awk -v f="$1" '$2 == f {print $1}' "$work/listing"; }
for f in QuellBox/quellbox-plugin QuellBox/quellbox-plugin.exe QuellBox/quellbox-plugin-macos QuellBox/start.sh; do
  check "$f keeps its run bit in the zip" test "$(mode_of "$f")" = "-rwxr-xr-x"
done
check "entry.tp is not executable" test "$(mode_of QuellBox/entry.tp)" = "-rw-r--r--"
check "the packaged entry.tp is the generated one" \
  cmp <(unzip -p "$tpp" QuellBox/entry.tp) "$generated"
# A CR in a start script is a known cause of "command not found" on Macs.
check "start.sh has LF line ends only" bash -c "! unzip -p '$tpp' QuellBox/start.sh | grep -q $'\r'"
check "start.sh parses with dash, a POSIX sh" dash -n "$repo/packaging/start.sh"

# An import that drops modes: start.sh must still start the binary, from the plugin folder.
mkdir "$work/plugins"
unzip -q "$tpp" -d "$work/plugins"
chmod -x "$work/plugins/QuellBox/quellbox-plugin"
out=$(cd / && sh "$work/plugins/QuellBox/start.sh" quellbox-plugin)
check "start.sh starts a binary without its run bit, in its folder" \
  test "$out" = "plugin started in $work/plugins/QuellBox with 0 arguments"
check "start.sh refuses a path" \
  bash -c "! sh '$work/plugins/QuellBox/start.sh' ../x 2>/dev/null"

# On a Mac (uname -s says Darwin): start.sh takes the quarantine attribute off the macOS
# program (here a stub xattr that says the file has it and records what it is asked), sets the
# run bit again and execs it; the Linux binary is left alone.
mac=$work/mac
mkdir "$mac"
# shellcheck disable=SC2016 # expanded by the stubs when they run
printf '#!/bin/sh\n[ "$1" = -s ] && echo Darwin || echo "stub uname: unexpected $*" >&2\n' >"$mac/uname"
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "$*" >>"%s/xattr.log"\n[ "$1" != -p ] || [ -n "$QUARANTINED" ]\n' "$mac" >"$mac/xattr"
chmod 755 "$mac/uname" "$mac/xattr"
folder_in_zip=$work/plugins/QuellBox
chmod -x "$folder_in_zip/quellbox-plugin" "$folder_in_zip/quellbox-plugin-macos"
mac_status=0
out=$(cd / && PATH="$mac:$PATH" QUARANTINED=1 sh "$folder_in_zip/start.sh" quellbox-plugin 2>"$mac/err") ||
  mac_status=$?
cat "$mac/err"
check "start.sh on macOS execs the macOS program without its run bit, in its folder, silently" \
  test "$mac_status:$out:$(cat "$mac/err")" = "0:mac plugin started in $folder_in_zip with 0 arguments:"
check "start.sh on macOS removes the quarantine attribute from that program only" \
  test "$(cat "$mac/xattr.log")" = "$(printf '%s\n' "-p com.apple.quarantine ./quellbox-plugin-macos" \
    "-d com.apple.quarantine ./quellbox-plugin-macos")"
check "start.sh on macOS leaves the Linux binary alone" test ! -x "$folder_in_zip/quellbox-plugin"
rm "$mac/xattr.log"
out=$(PATH="$mac:$PATH" sh "$folder_in_zip/start.sh" quellbox-plugin 2>"$mac/err")
check "start.sh on macOS leaves a program without the attribute as it is" \
  test "$(cat "$mac/xattr.log")" = "-p com.apple.quarantine ./quellbox-plugin-macos"
# A package without the macOS program: one line on standard error and a failing status.
rm "$folder_in_zip/quellbox-plugin-macos"
mac_status=0
PATH="$mac:$PATH" sh "$folder_in_zip/start.sh" quellbox-plugin >"$mac/out" 2>"$mac/err" || mac_status=$?
cat "$mac/err"
check "start.sh on macOS without the program fails, starting nothing" test "$mac_status" -ne 0 -a ! -s "$mac/out"
check "start.sh on macOS without the program says so in one line on standard error" \
  test "$(wc -l <"$mac/err")" -eq 1 -a -n "$(grep -F 'no quellbox-plugin-macos' "$mac/err")"

# A generated file that was not committed is not packaged.
echo '{}' >"$work/build/entry.tp"
check "package.sh refuses an entry.tp that differs from the committed copy" \
  bash -c "! BUILD='$work/build' '$repo/scripts/package.sh' >/dev/null 2>&1"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
