#!/usr/bin/env bash
# Where the library's AVX instructions may be.
#
#   check_no_avx.sh OBJDUMP LIBRARY          no AVX instruction at all (a library built with
#                                            -DDOTW_AVX2=OFF): no VEX- or EVEX-encoded
#                                            instruction (their mnemonics begin with "v") and no
#                                            use of the YMM registers
#   check_no_avx.sh OBJDUMP --avx512 FILE...  no AVX-512 instruction (EVEX-encoded: its first
#                                            opcode byte is 62) in any of the files
#   check_no_avx.sh OBJDUMP --objects OBJECT...
#                                            the core library's objects: kernels_avx512 may
#                                            hold anything, kernels_avx2 no AVX-512 instruction,
#                                            every other object no AVX instruction (the code that
#                                            runs on every processor)
set -u
objdump=$1
shift

# Instructions of a file as "raw bytes<TAB>instruction", one a line.
instructions() {
  "$objdump" -d --insn-width=16 "$1" | awk -F'\t' 'NF>=3{print $2 "\t" $3}'
}
avx_in() {
  instructions "$1" | cut -f2 | grep -E '^v[a-z0-9]+|ymm' | awk '{print $1}' | sort -u | tr '\n' ' '
}
avx512_in() {
  instructions "$1" | grep -E '^((26|2e|36|3e|64|65|66|67|f2|f3) )*62 [^\t]*	v' | cut -f2 |
    awk '{print $1}' | sort -u | tr '\n' ' '
}

status=0
report() {  # report WHAT FILE FOUND
  if [ ! -f "$2" ]; then
    echo "FAIL: no file $2"
    status=1
  elif [ -n "$3" ]; then
    echo "FAIL: $1 in $2: $3"
    status=1
  else
    echo "no $1 in $2"
  fi
}

case ${1-} in
  --avx512)
    shift
    for file in "$@"; do report "AVX-512 instruction" "$file" "$(avx512_in "$file")"; done
    ;;
  --objects)
    shift
    [ $# -gt 0 ] || { echo "FAIL: no objects"; status=1; }
    for file in "$@"; do
      [ -f "$file" ] || { echo "FAIL: no file $file"; status=1; continue; }
      case ${file##*/} in
        kernels_avx512.*) echo "AVX-512 kernels: $file ($(avx512_in "$file" | wc -w) kinds of EVEX instruction)" ;;
        kernels_avx2.*) report "AVX-512 instruction" "$file" "$(avx512_in "$file")" ;;
        *) report "AVX instruction" "$file" "$(avx_in "$file")" ;;
      esac
    done
    ;;
  *)
    report "AVX instruction" "$1" "$(avx_in "$1")"
    ;;
esac
exit $status
