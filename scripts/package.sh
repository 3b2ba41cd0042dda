#!/usr/bin/env bash
# make package: build/QuellBox.tpp, the file a user imports into Touch Portal. A zip whose one
# root folder, QuellBox/, becomes the plugin's folder: entry.tp, start.sh, the Linux binary
# (and the Windows and macOS ones when build-windows/ and build-macos/ have them) and
# icons/*.png. BUILD, WINDOWS_BUILD and MACOS_BUILD name other build folders, relative to the
# repository or absolute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
in_root() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(in_root "${BUILD:-build}")
windows_build=$(in_root "${WINDOWS_BUILD:-build-windows}")
macos_build=$(in_root "${MACOS_BUILD:-build-macos}")
folder=QuellBox
binary=quellbox-plugin

fail() {
  echo "make package: $*" >&2
  exit 1
}

"$root/scripts/bootstrap.sh" package

entry=$build/entry.tp
[ -f "$build/$binary" ] || fail "$build/$binary is missing: run make build first"
[ -f "$entry" ] || fail "$entry is missing: run make build first"
# The package ships what the build generated, and only once a reviewer has seen it committed.
cmp -s "$entry" "$root/packaging/entry.tp" ||
  fail "$entry differs from the committed packaging/entry.tp; review the difference and run" \
    "cmake --build $build --target entry_tp_update"
grep -qF "\"sh %TP_PLUGIN_FOLDER%$folder/start.sh $binary\"" "$entry" ||
  fail "entry.tp does not start $folder/start.sh $binary"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dest=$stage/$folder
mkdir -p "$dest/icons"
install -m 644 "$entry" "$dest/entry.tp"
install -m 755 "$root/packaging/start.sh" "$dest/start.sh"
install -m 755 "$build/$binary" "$dest/$binary"
install -m 644 "$root"/packaging/icons/*.png "$dest/icons/"
if [ -f "$windows_build/$binary.exe" ]; then
  install -m 755 "$windows_build/$binary.exe" "$dest/$binary.exe"
else
  echo "make package: no $windows_build/$binary.exe, packaging without Windows" >&2
fi
# The universal macOS program; start.sh picks it on a Mac.
if [ -f "$macos_build/$binary-macos" ]; then
  install -m 755 "$macos_build/$binary-macos" "$dest/$binary-macos"
else
  echo "make package: no $macos_build/$binary-macos, packaging without macOS" >&2
fi

package=$build/$folder.tpp
rm -f "$package" "$package.partial"
# -X leaves out owner ids and extra timestamps; the Unix modes stay in the entries.
(cd "$stage" && zip -q -r -X "$package.partial" "$folder")
mv "$package.partial" "$package"
echo "make package: $package"
