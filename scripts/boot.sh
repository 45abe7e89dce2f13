#!/usr/bin/env bash
# Builds bootimage if needed and boots it under QEMU (software emulation)
# with the probe kernel, printing what the probe kernel reports.
#
# usage: scripts/boot.sh [direct32|direct64] [KERNEL COMMAND LINE...]
#
# The direct roads: the project's test loader (tests/direct_loader) places
# the image as a 32-bit or 64-bit boot loader would and enters entry32 or
# entry64. The BIOS and UEFI roads join here as they come.
# Environment: BUILD_DIR (default build), QEMU_CPU (default max), QEMU_MEMORY
# (default 256M).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
road=direct32
case "${1:-}" in
  direct32|direct64) road=$1; shift ;;
  -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
esac
cmdline=${*:-earlyprintk=serial,ttyS0,115200}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" bootimage direct_loader >/dev/null

serial=$(mktemp)
trap 'rm -f "$serial"' EXIT
status=0
start=$(date +%s.%N)
timeout 120 qemu-system-x86_64 -machine pc,accel=tcg -cpu "${QEMU_CPU:-max}" -m "${QEMU_MEMORY:-256M}" \
  -display none -no-reboot -nodefaults -serial "file:$serial" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$build/tests/direct_loader/direct_loader.elf" -initrd "$build/bootimage" \
  -append "road=${road#direct} -- $cmdline" || status=$?
end=$(date +%s.%N)
# The loader's own lines, then the image's and the probe kernel's; the page
# dumps are long, so they are cut.
cut -c1-160 "$serial"
awk -v s="$start" -v e="$end" 'BEGIN { printf "boot.seconds=%.1f\n", e - s }'
# isa-debug-exit: 33 when the probe kernel passed, 35 when it failed.
case $status in
  33) echo "boot.result=pass ($road)"; exit 0 ;;
  35) echo "boot.result=fail ($road): the probe kernel reports a failure"; exit 1 ;;
  124) echo "boot.result=fail ($road): no verdict within 120 s"; exit 1 ;;
  *) echo "boot.result=fail ($road): QEMU ended with status $status (reset or triple fault?)"; exit 1 ;;
esac
