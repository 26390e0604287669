#!/usr/bin/env bash
# Measures dotw-preview on page-sized pictures at 600 dpi, side by side with ImageMagick merely
# reading the same files (`convert base.png layer.png null:`), in one run; and the peak memory
# of an A3 page. The pictures are made here by dotw-make-page.
#   bench/measure_pages.sh [BUILD_DIR] [REPETITIONS]
# BUILD_DIR is a build configured with -DDOTW_BUILD_BENCH=ON (scripts/test.sh's native build).
# Needs imagemagick and /usr/bin/time (package time). Each figure is the fastest of the
# repetitions, the commands taking turns, so that a busy machine hurts all of them alike.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
reps=${2:-5}
tool=$build/tools/preview/dotw-preview
make_page=$build/bench/dotw-make-page
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$make_page" base 4961 7016 "$work/base-a4.png"
"$make_page" layer 4961 7016 "$work/layer-a4.png"
"$make_page" base 7016 9921 "$work/base-a3.png"
"$make_page" layer 7016 9921 "$work/layer-a3.png"

seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
min() { printf '%s\n' "$@" | sort -g | head -1; }

convert_times=() merge_times=() blend_times=()
for _ in $(seq "$reps"); do
  convert_times+=("$(seconds convert "$work/base-a4.png" "$work/layer-a4.png" null:)")
  merge_times+=("$(seconds "$tool" --base "$work/base-a4.png" "$work/layer-a4.png" "$work/merge.png")")
  blend_times+=("$(seconds "$tool" --mode blend "$work/layer-a4.png" "$work/blend.png")")
done
c=$(min "${convert_times[@]}") m=$(min "${merge_times[@]}") b=$(min "${blend_times[@]}")
echo "A4 4961x7016, $(nproc) cores, fastest of $reps:"
echo "  convert base.png layer.png null:   $c s"
echo "  merge over the base (8-bit RGB)    $m s = $(echo "scale=2; $m / $c" | bc -l)x"
echo "  blend to 1 bit                     $b s = $(echo "scale=2; $b / $c" | bc -l)x"

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
echo "A3 7016x9921, peak memory (maximum resident set size):"
for out in merge.png merge.tif; do
  echo "  merge over the base -> $out: $(( $(rss "$tool" --base "$work/base-a3.png" "$work/layer-a3.png" "$work/$out") / 1024 )) MB"
done
for out in blend.png blend.tif; do
  echo "  blend -> $out: $(( $(rss "$tool" --mode blend "$work/layer-a3.png" "$work/$out") / 1024 )) MB"
done
