#!/usr/bin/env bash
# Writes docs/preview-figure.png: the example layer (over a checkerboard, where it is
# transparent), the example base and dotw-preview's merge of the two, side by side, the left
# half of each at full size (a halftone shrunk turns grey).
#   tools/examples/make_preview_figure.sh [BUILD_DIR]      (needs imagemagick)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/native}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/preview/dotw-preview" --base docs/example-base.png docs/example-layer.png "$work/merge.png"
crop=(-crop 240x320+0+0 +repage)
convert -size 240x320 pattern:checkerboard -fill white -colorize 75% \
        \( docs/example-layer.png "${crop[@]}" \) -composite "$work/layer.png"
convert docs/example-base.png "${crop[@]}" "$work/base.png"
convert "$work/merge.png" "${crop[@]}" "$work/result.png"
convert "$work/layer.png" "$work/base.png" "$work/result.png" -bordercolor white -border 6 +append +repage \
        -define png:compression-level=9 PNG24:docs/preview-figure.png
echo "wrote docs/preview-figure.png"
