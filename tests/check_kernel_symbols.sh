#!/usr/bin/env bash
# A kernel file's object defines code of two kinds only: the kernels of its own namespace
# (dotw::ISA::, global) and functions private to the file (local); constant data may be shared. A weak definition is an
# out-of-line copy of an inline function, shared with every other file that uses it: the linker
# keeps one of the copies, and if it kept this one, code built for ISA would run on processors
# without it.
set -u
nm=$1
isa=$2
shift 2
status=0
for object in "$@"; do
  bad=$("$nm" -C --defined-only "$object" |
        awk -v ns="dotw::$isa::" '$2 ~ /^[Ww]$/ || ($2 == "T" && index($3, ns) != 1)')
  if [ -n "$bad" ]; then
    echo "FAIL: $object defines shared or foreign code:"
    echo "$bad"
    status=1
  fi
  echo "kernels in $object: $("$nm" -C --defined-only "$object" | awk '$2 == "T"' | wc -l)"
done
exit $status
