#!/usr/bin/env bash
# Renders packaging/icons/*.svg into the PNGs beside them: 24x24, 32-bit, the size and kind
# Touch Portal wants for category and sub-category icons. The PNGs are committed, so building
# and packaging never need the renderer; run this after changing an SVG and commit both, and the
# sheet of all icons in docs/icons.png that it composes last (icon-sheet.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/bootstrap.sh" icons
count=0
for svg in "$here"/icons/*.svg; do
  count=$((count + 1))
  rsvg-convert --width 24 --height 24 --format png --output "${svg%.svg}.png" "$svg"
done
echo "rendered $count icons into $here/icons"
"$here/icon-sheet.sh"
