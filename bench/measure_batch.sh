#!/usr/bin/env bash
# Measures a batch: 16 A4 pages at 600 dpi (a layer and a base each) in one call of
# dotw-preview --out-dir, against 16 single-page calls one after the other; and the batch's
# peak memory. The pictures are made here by dotw-make-page.
#   bench/measure_batch.sh [BUILD_DIR] [REPETITIONS]
# BUILD_DIR is a build configured with -DDOTW_BUILD_BENCH=ON (scripts/test.sh's native build).
# Needs /usr/bin/time (package time). Each figure is the fastest of the repetitions, the two
# ways taking turns, so that a busy machine hurts both alike.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
reps=${2:-3}
tool=$build/tools/preview/dotw-preview
make_page=$build/bench/dotw-make-page
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/layers" "$work/bases" "$work/batch" "$work/single"

"$make_page" base 4961 7016 "$work/base.png"
"$make_page" layer 4961 7016 "$work/layer.png"
for i in $(seq -w 1 16); do
  cp "$work/layer.png" "$work/layers/page$i.png"
  cp "$work/base.png" "$work/bases/page$i.png"
done

seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
min() { printf '%s\n' "$@" | sort -g | head -1; }
# The 16 single calls, one after the other, as one command to time.
singles=(bash -c 'for l in "$1"/layers/*.png; do
  "$2" --base "$1/bases/${l##*/}" "$l" "$1/single/${l##*/}" || exit 1
done' singles "$work" "$tool")

batch_times=() single_times=()
for _ in $(seq "$reps"); do
  batch_times+=("$(seconds "$tool" --base-dir "$work/bases" --out-dir "$work/batch" "$work"/layers/*.png)")
  single_times+=("$(seconds "${singles[@]}")")
done
b=$(min "${batch_times[@]}") s=$(min "${single_times[@]}")
echo "16 A4 pages 4961x7016 over their bases, $(nproc) cores, fastest of $reps:"
echo "  16 single-page calls, one after the other   $s s"
echo "  one call with --out-dir                     $b s = $(echo "scale=2; $b / $s" | bc -l)x"
peak=$(/usr/bin/time -f %M "$tool" --base-dir "$work/bases" --out-dir "$work/batch" "$work"/layers/*.png 2>&1 >/dev/null | tail -1)
echo "  peak memory of the batch (maximum resident set size): $(( peak / 1024 )) MB"
cmp -s "$work/batch/page01.png" "$work/single/page01.png" && echo "  the batch's pages are the single calls' pages, byte for byte"
