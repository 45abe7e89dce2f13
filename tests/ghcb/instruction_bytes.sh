#!/usr/bin/env bash
# The encrypted-guest instructions in the linked image: each seam routine
# carries its instruction's bytes (the assembler is never asked for the
# mnemonics).
set -u
elf=${1:?usage: instruction_bytes.sh protected.elf}
status=0
check() { # symbol, bytes as objdump prints them
  local body
  body=$(objdump -d --disassemble="$1" "$elf" | grep -E '^ +[0-9a-f]+:')
  if [ -z "$body" ]; then
    echo "instruction_bytes: no routine $1 in $elf" >&2
    status=1
  elif ! grep -q "$2" <<<"$body"; then
    echo "instruction_bytes: $1 lacks the bytes $2:" >&2
    echo "$body" >&2
    status=1
  fi
}
check _ZN4boot3x867vmgexitEv 'f3 0f 01 d9'
check _ZN4boot3x869pvalidateEmjb 'f2 0f 01 ff'
check _ZN4boot3x869rmpadjustEmjm 'f3 0f 01 fe'
exit $status
