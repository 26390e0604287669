#!/usr/bin/env bash
# A library built with -DDOTW_AVX2=OFF holds no AVX instruction at all: no VEX-encoded
# instruction (their mnemonics begin with "v") and no use of the YMM registers.
set -u
objdump=$1
library=$2
found=$("$objdump" -d --no-show-raw-insn "$library" | awk -F'\t' 'NF>=2{print $2}' |
        grep -E '^v[a-z0-9]+|ymm' | awk '{print $1}' | sort -u | tr '\n' ' ')
if [ -n "$found" ]; then
  echo "FAIL: AVX instructions in $library: $found"
  exit 1
fi
echo "no AVX instruction in $library"
