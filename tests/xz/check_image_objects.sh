#!/bin/sh
# The decoder compiled with the image's code generation: no SSE/AVX
# register, no relocation that a position-independent image would have to
# fix at run time (absolute addresses), no static constructor.
# Usage: check_image_objects.sh LIBRARY.a
set -u
lib=$1
status=0
vector=$(objdump -d --no-show-raw-insn "$lib" | grep -E '%(x|y|z)mm[0-9]' | head -n 5)
[ -z "$vector" ] || { echo "uses SSE/AVX registers:"; echo "$vector"; status=1; }
# Debug sections are not loaded; every other section must reach code and
# data only PC-relative.
absolute=$(readelf -W -r "$lib" | awk '/^Relocation section/ { sec = $3 }
    sec !~ /debug/ && $3 ~ /^R_X86_64_(64|32|32S|RELATIVE|GLOB_DAT|JUMP_SLOT|GOTPCREL.*)$/' | head -n 5)
[ -z "$absolute" ] || { echo "absolute relocations:"; echo "$absolute"; status=1; }
ctors=$(objdump -h "$lib" | grep -E '\.(init_array|ctors)' | head -n 5)
[ -z "$ctors" ] || { echo "static constructors:"; echo "$ctors"; status=1; }
[ $status -eq 0 ] && echo "image objects clean"
exit $status
