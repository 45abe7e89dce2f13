#!/bin/sh
# Boots an image around the documented minimal kernel behind the direct-road
# test loader on the 64-bit loader road, and passes when the kernel ends
# QEMU with its pass code (isa-debug-exit 0x10: exit status 33).
# usage: boot_direct64.sh QEMU LOADER BOOTIMAGE CPU SERIAL_FILE [KERNEL COMMAND LINE]
set -u
qemu=$1 loader=$2 image=$3 cpu=$4 serial=$5 cmdline=${6:-}
status=0
timeout 60 "$qemu" -machine pc,accel=tcg -cpu "$cpu" -m 256M -display none -no-reboot -nodefaults \
    -serial "file:$serial" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$loader" -initrd "$image" -append "road=64 -- $cmdline" || status=$?
# The loader's lines (where it put the page, the image, the command line).
grep -v '^loader.page_bytes' "$serial"
case $status in
  33) echo "minimal kernel: pass"; exit 0 ;;
  35) echo "minimal kernel: its virtual base is not one the image may choose"; exit 1 ;;
  124) echo "minimal kernel: no verdict within 60 s"; exit 1 ;;
  *) echo "minimal kernel: QEMU ended with status $status (reset or triple fault?)"; exit 1 ;;
esac
