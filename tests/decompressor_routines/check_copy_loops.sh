#!/bin/sh
# The copies and the fill in image code generation: each must move 8-byte
# words (a 64-bit register load and store, or a 64-bit store for the fill)
# and none may call a C-library copy, which in the image is the routine
# itself.
# usage: check_copy_loops.sh OBJDUMP ARCHIVE
set -eu
objdump=$1
archive=$2
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
"$objdump" -d --no-show-raw-insn "$archive" >"$listing"

reg64='%r([a-ds][xip]|[sb]p|[0-9]+)\b'
status=0
for fn in _ZN4boot6memcpyEPvPKvm _ZN4boot8mem_moveEPvPKvm _ZN4boot8mem_fillEPvim; do
    body=$(awk -v f="<$fn>:" '$2 == f {on = 1; next} on && /^$/ {exit} on' "$listing")
    if [ -z "$body" ]; then
        echo "FAIL: $fn not found in $archive"
        status=1
        continue
    fi
    if echo "$body" | grep -Eq 'call.*<(memcpy|memmove|memset)(@plt)?>'; then
        echo "FAIL: $fn calls a C-library copy"
        status=1
    fi
    if ! echo "$body" | grep -Eq "mov[q]?[[:space:]]+$reg64,[^,]*\("; then
        echo "FAIL: $fn has no 8-byte store"
        status=1
    fi
    if [ "$fn" != _ZN4boot8mem_fillEPvim ] &&
       ! echo "$body" | grep -Eq "mov[q]?[[:space:]]+[^%]*\([^)]*\),$reg64"; then
        echo "FAIL: $fn has no 8-byte load"
        status=1
    fi
done
[ $status -eq 0 ] && echo "copy loops move 8-byte words"
exit $status
