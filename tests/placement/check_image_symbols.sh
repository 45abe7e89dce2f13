#!/usr/bin/env bash
# Where the linked protected-mode part keeps the placement's state: the
# stub option flags and the placement record inside the zero-initialised
# area (every road clears it, so the flags start clear), one byte per flag,
# and the kernel banner in the read-only data.
# Usage: check_image_symbols.sh NM ELF
set -euo pipefail
nm=$1 elf=$2
table=$("$nm" -C -S --defined-only "$elf")
address() { awk -v s="$1" '$NF == s { print $1; exit }' <<<"$table"; }
size() { awk -v s="$1" '$NF == s && NF == 4 { print $2; exit }' <<<"$table"; }
section() { objdump -t "$elf" | awk -v s="$1" '$NF == s { print $4; exit }'; }

start=$((16#$(address zero_init_area))) end=$((16#$(address zero_init_end)))
status=0
for flag in opt_nokaslr opt_noinitrd opt_no_five_level opt_nochunk opt_nosoftreserve opt_disable_early_pci_dma; do
    a=$((16#$(address "boot::$flag"))) n=$((16#$(size "boot::$flag")))
    if ((a < start || a + n > end || n != 1)); then
        echo "boot::$flag at $a (size $n) is not one byte of [$start, $end)"; status=1
    fi
done
a=$((16#$(address boot::placement))) n=$((16#$(size boot::placement)))
if ((a < start || a + n > end)); then
    echo "boot::placement [$a, $((a + n))) lies outside [$start, $end)"; status=1
fi
if [[ $(section _ZN4boot18kernel_banner_textE) != .rodata ]]; then
    echo "kernel_banner_text is not in .rodata"; status=1
fi
[[ $status == 0 ]] && echo "placement state in the zero-initialised area, banner read-only"
exit $status
