#!/usr/bin/env bash
# Composes packaging/icons/*.png, the icons the package ships, into docs/icons.png: one labelled
# sheet for the README, on the plugin's dark colour (the glyphs are white on transparent), each
# icon at twice its 24x24 size with its pixels kept sharp. render-icons.sh runs it after
# rendering; the picture is committed like the PNGs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/bootstrap.sh" icons
sheet=$here/../docs/icons.png
# -label %t: the file name without its extension. No time chunks, so an unchanged set of icons
# gives the same file.
montage -background '#1E3A5F' -fill white -font DejaVu-Sans -pointsize 13 -label '%t' \
  "$here"/icons/*.png -filter point -geometry 48x48+46+12 -tile 5x -depth 8 \
  -define png:exclude-chunk=date,time,tIME "$sheet.partial.png"
mv "$sheet.partial.png" "$sheet"
echo "composed $(find "$here/icons" -name '*.png' | wc -l) icons into docs/icons.png"
