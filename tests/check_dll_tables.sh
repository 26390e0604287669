#!/usr/bin/env bash
# The DLL a user copies into the host's plug-in folder: exactly the five exports under their
# plain names, no imports at all (not even KERNEL32: the library asks the processor itself
# what it offers), no floating-point instruction anywhere in its
# code (so it can neither depend on nor change the thread's floating-point state), and a
# version resource.
set -u
objdump=$1
dll=$2
fail=0

exports=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && NF==0{on=0} on{print $NF}' | sort | tr '\n' ' ')
expected="blend get_blend_func_count get_blend_func_key get_blend_func_name merge "
echo "exports: $exports"
if [ "$exports" != "$expected" ]; then
  echo "FAIL: exports are not exactly: $expected"
  fail=1
fi

imports=$("$objdump" -p "$dll" | awk '/DLL Name:/{print $3}' | tr '\n' ' ')
echo "imports: ${imports:-(none)}"
if [ -n "$imports" ]; then
  echo "FAIL: the DLL imports from $imports"
  fail=1
fi

fp=$("$objdump" -d --no-show-raw-insn "$dll" | awk -F'\t' 'NF>=2{split($2,a," "); print a[1]}' |
     grep -E '^(f[a-z0-9]+|[a-z]+s[sd]|cvt[a-z0-9]+|ldmxcsr|stmxcsr|fx(save|rstor))$' | sort -u | tr '\n' ' ')
if [ -n "$fp" ]; then
  echo "FAIL: floating-point instructions in the DLL: $fp"
  fail=1
fi

# The version resource a user sees in the file's properties.
for text in "FileVersion" "ProductName" "dotw halftone blend-mode plug-in"; do
  if ! strings -el "$dll" | grep -qF "$text"; then
    echo "FAIL: no '$text' in the version resource"
    fail=1
  fi
done
echo "version: $(strings -el "$dll" | grep -A1 -x FileVersion | tail -1)"

if [ $fail -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $fail
