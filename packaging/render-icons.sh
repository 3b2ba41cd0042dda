#!/usr/bin/env bash
# Renders packaging/icons/*.svg into the PNGs beside them: 24x24, 32-bit, the size and kind
# Touch Portal wants for category and sub-category icons. The PNGs are committed, so building
# and packaging never need the renderer; run this after changing an SVG and commit both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/bootstrap.sh" icons
for svg in "$here"/icons/*.svg; do
  rsvg-convert --width 24 --height 24 --format png --output "${svg%.svg}.png" "$svg"
done
echo "rendered $(ls "$here"/icons/*.svg | wc -l) icons into $here/icons"
