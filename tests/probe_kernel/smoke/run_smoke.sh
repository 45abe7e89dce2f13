#!/bin/sh
# Runs the probe kernel in QEMU behind the stand-in loader: links the probe
# at virtual shift SHIFT, flattens its segments as the image places them,
# builds the loader around them and checks the probe's verdict.
# With EXPECT=fail, one byte of the probe's data block is changed first and
# the probe must report the failure.
# usage: run_smoke.sh QEMU LD OBJCOPY CC SOURCE_DIR WORK_DIR SHIFT PROBE_LINK_FLAGS PROBE_OBJECTS...
set -eu
qemu=$1 ld=$2 objcopy=$3 cc=$4 src=$5 work=$6 shift=$7 flags=$8
shift 8
expect=${EXPECT:-pass}
mkdir -p "$work"
probe="$work/probe_$shift.elf" flat="$work/probe_$shift.bin" loader="$work/loader_$shift.elf"
# shellcheck disable=SC2086
"$ld" $flags --defsym=PROBE_VIRT_SHIFT="$shift" -o "$probe" "$@"
# File-backed bytes from the lowest physical address on: what
# unpack_kernel_image leaves at the output buffer for this shift.
"$objcopy" -O binary "$probe" "$flat"
if [ "$expect" = fail ]; then
    # Low 32 bits of the two virtual addresses: the shell's arithmetic is signed.
    blob=$(nm "$probe" | awk '$3 == "probe_blob" { print substr($1, 9) }')
    text=$(nm "$probe" | awk '$3 == "probe_text_start" { print substr($1, 9) }')
    printf '\377' | dd of="$flat" bs=1 seek=$((0x$blob - 0x$text + 4096)) conv=notrunc 2>/dev/null
fi
"$cc" -m32 -c -DPROBE_IMAGE="\"$flat\"" -o "$work/loader_$shift.o" "$src/loader.S"
"$ld" -m elf_i386 -T "$src/loader.ld" -z noexecstack -o "$loader" "$work/loader_$shift.o"
status=0
timeout 60 "$qemu" -machine pc -m 256M -display none -no-reboot -serial "file:$work/serial_$shift.txt" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$loader" || status=$?
cat "$work/serial_$shift.txt"
# isa-debug-exit: (code << 1) | 1: 33 for the probe's pass code 0x10, 35 for fail.
if [ "$expect" = pass ]; then
    [ "$status" -eq 33 ] && grep -q '^probe.result=pass' "$work/serial_$shift.txt"
else
    [ "$status" -eq 35 ] && grep -q '^blob.intact=fail' "$work/serial_$shift.txt" &&
        grep -q '^probe.result=fail' "$work/serial_$shift.txt"
fi
