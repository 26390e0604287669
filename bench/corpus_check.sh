#!/usr/bin/env bash
# Reads every TIFF under the given folders with dotw-preview and with tiff2rgba (libtiff's
# RGBA reader), and says for each file how both went: one line a file,
#   read same | read near N D | read differ N D | refused (ours) | refused-also | read-only-by-us
# with tiff2rgba's words where it warned or failed, then the counts. By hand, not by the tests:
#   bench/corpus_check.sh TOOL FOLDER... > report.txt
# tiff2rgba "reads" a file when it writes its output and libtiff reports no error (warnings are
# allowed). TOOL is a built dotw-preview. Needs tiff2rgba (libtiff-tools), ImageMagick's convert (for the
# transparent layers), g++ with libtiff and libpng to build the comparer beside this script.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -o "$work/compare" "$here/corpus_compare.cpp" -ltiff -lpng || exit 1
convert -size 1x1 xc:none "PNG32:$work/dot.png"

declare -A count
while IFS= read -r -d '' f; do
  # The reference: tiff2rgba, whose first page is the file's first page.
  rm -f "$work/ref.tif" "$work/out.png" "$work/clear.png"
  timeout 60 tiff2rgba "$f" "$work/ref.tif" 2>"$work/ref.err"
  ref_status=$?
  ref_words=$(grep -v -i 'warning' "$work/ref.err" | head -1 | cut -c1-100)
  ref_warned=$(grep -i 'warning' "$work/ref.err" | grep -v -i 'unknown field\|ASCII value\|wrong data type\|invalid TIFF directory; tags are not sorted' | head -1 | cut -c1-100)
  # An error from libtiff (not a warning) is a failure, even when tiff2rgba goes on.
  [ -s "$work/ref.tif" ] && [ -z "$ref_words" ] || ref_status=1
  # The tool's size for the file, from its refusal of a 1 x 1 layer over it.
  size=$(timeout 60 "$tool" --base "$f" "$work/dot.png" "$work/out.png" 2>&1 |
         sed -n 's/.*: is \([0-9]*\)x\([0-9]*\), the layer is 1x1.*/\1x\2/p' | head -1)
  if [ -n "$size" ]; then
    convert -size "$size" xc:none "PNG32:$work/clear.png"
    timeout 120 "$tool" --base "$f" "$work/clear.png" "$work/out.png" >/dev/null 2>"$work/our.err"
    our_status=$?
  else
    timeout 60 "$tool" --base "$f" "$work/dot.png" "$work/out.png" >/dev/null 2>"$work/our.err"
    our_status=$?  # a picture of 1 x 1 pixels, or a refusal
  fi
  our_words=$(grep -v ': warning: ' "$work/our.err" | head -1 | sed "s|^dotw-preview: $f: ||" | cut -c1-140)
  if [ $our_status -eq 0 ] && [ $ref_status -eq 0 ]; then
    verdict="read $("$work/compare" "$work/ref.tif" "$work/out.png")"
    case $verdict in "read same"|"read near"*) key=read ;; *) key=differ ;; esac
  elif [ $our_status -eq 0 ]; then
    verdict="read-only-by-us"; key=ours-only
  elif [ $ref_status -eq 0 ]; then
    verdict="refused: $our_words"; key=refused
  else
    verdict="refused-also: $our_words"; key=both-refuse
  fi
  count[$key]=$(( ${count[$key]:-0} + 1 ))
  printf '%s\t%s' "${f#/work/shared/corpora/}" "$verdict"
  [ -n "$ref_warned" ] && printf '\t[tiff2rgba warns: %s]' "$ref_warned"
  [ $ref_status -ne 0 ] && printf '\t[tiff2rgba fails: %s]' "$ref_words"
  printf '\n'
done < <(find "$@" -type f \( -iname '*.tif' -o -iname '*.tiff' \) -print0 | sort -z)
echo "--"
for k in read differ refused both-refuse ours-only; do echo "$k ${count[$k]:-0}"; done
