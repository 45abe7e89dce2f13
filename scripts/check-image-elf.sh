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

# The paging trampoline's copiers patch and jump through fixed offsets:
# the far jump (0xEA) at 0x5F, its target 0x1D at 0x60 and selector 0x10
# at 0x64, and the fix-up word 0x60 at 0x66, which trampoline_jump_fixup
# names.
tramp=$(sym paging_trampoline_code) fixup=$(sym trampoline_jump_fixup)
if [ -n "$tramp" ]; then
  [ -n "$fixup" ] && (( 16#$fixup == 16#$tramp + 0x66 )) ||
    fail "trampoline_jump_fixup is not at paging_trampoline_code + 0x66"
  hex=$(objdump -s --start-address=0x$tramp --stop-address=$(( 16#$tramp + 0x70 )) "$elf" |
        awk '/^ [0-9a-f]+ / { printf "%s%s%s%s", $2, $3, $4, $5 }')
  at() { echo "${hex:$(( $1 * 2 )):$(( $2 * 2 ))}"; }
  [ "$(at 0x5F 1)" = ea ] && [ "$(at 0x60 4)" = 1d000000 ] && [ "$(at 0x64 2)" = 1000 ] &&
    [ "$(at 0x66 2)" = 6000 ] ||
    fail "paging trampoline bytes 0x5F-0x67 are $(at 0x5F 9), not ea 1d000000 1000 6000"
fi
exit $status
