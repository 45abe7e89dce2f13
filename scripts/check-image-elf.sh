#!/usr/bin/env bash
# Post-link checks of the protected-mode part. The image runs at an address
# nobody knows at link time and before any run-time support exists, so it
# must need no relocation, no constructor, no vector register and nothing
# from outside.
set -u
elf=${1:?usage: check-image-elf.sh protected.elf}
[ -f "$elf" ] || { echo "check-image-elf: no file $elf" >&2; exit 2; }
status=0
fail() { echo "check-image-elf: $elf: $*" >&2; status=1; }

relocs=$(readelf -W --relocs "$elf" | grep -E '^[0-9a-f]{8,} ' || true)
[ -z "$relocs" ] || fail "needs run-time relocations (a pointer stored in data?):
$(echo "$relocs" | head -n 10)"

ctors=$(objdump -h "$elf" | awk '$2 ~ /^\.(init_array|ctors|fini_array|dtors)/ && $3 !~ /^0+$/ { print $2 }')
[ -z "$ctors" ] || fail "has static constructors or destructors ($ctors)"

vector=$(objdump -d --no-show-raw-insn "$elf" | grep -E '%(x|y|z)mm[0-9]' | head -n 5)
[ -z "$vector" ] || fail "uses SSE/AVX registers:
$vector"

undefined=$(nm -u "$elf" | grep -v ' w ' || true)
[ -z "$undefined" ] || fail "has undefined symbols:
$undefined"

# Objects written before the image moves itself must lie in the initialised
# data that the move copies, never in zero_init_area.
sym() { nm "$elf" | awk -v n="$1" '$3 == n { print $1 }'; }
early_start=$(sym early_data_start) early_end=$(sym early_data_end)
zero_start=$(sym zero_init_area) data_start=$(sym data_start) data_end=$(sym data_end)
if [ -n "$early_start" ] && [ -n "$zero_start" ]; then
  (( 16#$early_start >= 16#$data_start && 16#$early_end <= 16#$data_end && 16#$early_end <= 16#$zero_start )) ||
    fail "early data [$early_start, $early_end) is not inside the initialised data"
fi
exit $status
