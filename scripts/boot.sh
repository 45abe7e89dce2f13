#!/usr/bin/env bash
# Builds bootimage if needed and boots it under QEMU (software emulation),
# printing the kernel ELF it carries, what that kernel writes on the serial
# port, and the verdict.
#
# usage: scripts/boot.sh [ROAD] [KERNEL COMMAND LINE...]
#
# ROAD is bios (the default), direct32, direct64, uefi or uefi32, each also
# taken with a leading -- (--uefi). Any other first word that begins with -
# is refused (exit 2) before anything is built; a command line that begins
# with - or with a road's name follows a road: scripts/boot.sh bios -x.
#
# bios: SeaBIOS and QEMU's own -kernel loader start the 16-bit setup
# program, which enters entry32. direct32, direct64: the project's test
# loader (tests/direct_loader) places the image as a 32-bit or 64-bit boot
# loader would and enters entry32 or entry64. uefi: OVMF x64 starts
# bootimage as a PE application from a FAT disk, through the shell's
# startup script (the command line becomes its load options). uefi32: the
# 32-bit OVMF, which loads but will not start an x64 image, runs the
# project's IA-32 loader (tests/efi_loaders), which enters the image
# through its compatibility table: the mixed-mode road. Only GCC trees
# build that loader; in a clang tree uefi32 stops before QEMU, saying so.
#
# The verdict is the kernel's: it writes 0x10 (pass) or 0x11 (fail) to the
# isa-debug-exit port 0xF4, and QEMU exits with 33 or 35. A kernel that
# writes neither is stopped at the time limit. A triple fault or a reset
# ends QEMU at once with status 0 (-no-reboot): a failure too.
#
# A tree BUILD_DIR already holds is built as it was configured (its
# generator, build type and BOOT_KERNEL_ELF); a new one is configured with
# Ninja, RelWithDebInfo and no tests. The build runs through cmake --build
# (CMAKE_BUILD_PARALLEL_LEVEL sets its jobs).
#
# Environment: BUILD_DIR (default build), QEMU_CPU (default max), QEMU_MEMORY
# (default 256M), QEMU_TIMEOUT (the time limit in seconds, default 120; 0:
# none), QEMU_ARGS (more QEMU arguments, split at spaces: "-d int", "-s -S"),
# SERIAL_LOG (a file to keep the serial output in, as QEMU wrote it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
roads=(bios direct32 direct64 uefi uefi32)
road=
for name in "${roads[@]}"; do
  case "${1:-}" in "$name" | "--$name") road=$name ;; esac
done
if [ -n "$road" ]; then
  shift
else
  road=bios
  case "${1:-}" in
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$0"; exit 0 ;;
    # A mistyped road would otherwise boot BIOS with it as the command line.
    -*)
      printf -v listed '%s, ' "${roads[@]}"
      echo "boot.sh: '$1' names no road; the roads are ${listed%, }, each with or without a leading --" >&2
      exit 2 ;;
  esac
fi
cmdline=${*:-earlyprintk=serial,ttyS0,115200}
limit=${QEMU_TIMEOUT:-120}
read -ra extra <<<"${QEMU_ARGS:-}"

# QEMU's option values end at a comma; two stand for one. Not in -serial
# file:, whose path runs to the end of the word, commas and all.
qemu_value() { printf '%s' "${1//,/,,}"; }
# The direct roads hand QEMU a module list, which also cuts each file name
# at its first space, and a space in the loader's own file name (the first
# word of its command line) reads as an option: neither can be escaped.
if [[ $road == direct* && $build == *' '* ]]; then
  echo "boot.result=fail ($road): BUILD_DIR '$build' holds a space, which QEMU's module list cannot carry"
  exit 1
fi

"$root/scripts/install-deps.sh" boot
# Configuring a tree again with options of our own would clash with its
# generator or override what its user chose (BOOT_KERNEL_ELF); cmake --build
# reconfigures it when its sources changed.
cache=$build/CMakeCache.txt
# What the tree's cache says of one of its INTERNAL entries.
cache_entry() { sed -n "s/^$1:INTERNAL=//p" "$cache"; } # name
if [ ! -f "$cache" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
fi
# Quiet unless it fails: then its output says why (a kernel ELF the image
# builder refuses, say).
build_targets() { # target...
  local log
  if ! log=$(cmake --build "$build" --target "$@" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
  fi
}
# Each road builds only what it starts: not every tree can make every
# loader.
case $road in
  direct*) build_targets bootimage direct_loader ;;
  uefi32)
    # Built first, bootimage brings the cache up to date (cmake --build
    # configures a tree again when its sources changed); the cache then says
    # why a tree has no IA-32 loader, in place of the build tool's "unknown
    # target".
    build_targets bootimage
    absent=$(cache_entry EFI_LOADERS_ABSENT)
    if [ -n "$absent" ]; then
      echo "boot.result=fail ($road): this tree has no IA-32 EFI loader: $absent"
      exit 1
    fi
    build_targets efi_loaders ;;
  *) build_targets bootimage ;;
esac
# The kernel the build packed: BOOT_KERNEL_ELF, or the probe kernel when unset.
cache_entry IMAGE_KERNEL | sed 's/^/boot.kernel=/'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=${SERIAL_LOG:-$work/serial.log}
# Emptied before QEMU starts, so that a log an earlier boot left is never
# shown as this one's. Where it cannot be written, QEMU says why.
fresh=1
{ : >"$serial"; } 2>/dev/null || fresh=0
status=0
start=$(date +%s.%N)
machine=pc,accel=tcg
defaults=(-nodefaults)
if [ "$road" = uefi ] || [ "$road" = uefi32 ]; then
  if [ "$road" = uefi ]; then
    app=$build/bootimage code=/usr/share/OVMF/OVMF_CODE_4M.fd vars=/usr/share/OVMF/OVMF_VARS_4M.fd
    machine=q35,accel=tcg
    secure=()
  else
    app=$build/tests/efi_loaders/loader_compat32.efi
    code=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd vars=/usr/share/OVMF/OVMF32_VARS_4M.fd
    machine=q35,smm=on,accel=tcg
    secure=(-global driver=cfi.pflash01,property=secure,value=on)
  fi
  cp "$vars" "$work/vars.fd"
  printf 'fs0:\\app.efi %s\r\n' "$cmdline" > "$work/startup.nsh"
  mformat -C -i "$work/esp.img" -T 131072 -h 64 -s 32 ::
  mcopy -i "$work/esp.img" "$app" ::/app.efi
  mcopy -i "$work/esp.img" "$work/startup.nsh" ::/startup.nsh
  # The firmware needs its default devices; no network boot attempts.
  defaults=(-net none)
  boot=("${secure[@]}" -drive "if=pflash,format=raw,unit=0,readonly=on,file=$(qemu_value "$code")"
        -drive "if=pflash,format=raw,unit=1,file=$(qemu_value "$work/vars.fd")"
        -drive "format=raw,file=$(qemu_value "$work/esp.img")")
elif [ "$road" = bios ]; then
  boot=(-kernel "$build/bootimage" -append "$cmdline")
else
  boot=(-kernel "$build/tests/direct_loader/direct_loader.elf" -initrd "$(qemu_value "$build/bootimage")"
        -append "road=${road#direct} -- $cmdline")
fi
timeout "$limit" qemu-system-x86_64 -machine "$machine" -cpu "${QEMU_CPU:-max}" -m "${QEMU_MEMORY:-256M}" \
  -display none -no-reboot "${defaults[@]}" -serial "file:$serial" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 "${boot[@]}" "${extra[@]}" || status=$?
end=$(date +%s.%N)
# The loader's own lines, then the image's and the kernel's; the
# hexadecimal dumps (the test loader's page, the probe kernel's page and
# TPM event log) run to thousands of characters, so only their start is
# shown (SERIAL_LOG keeps them whole). Firmware consoles carry escape
# sequences; only the text is kept.
[ "$fresh" = 0 ] || sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\r//g' "$serial" |
  awk -v width=160 '/^(loader\.page_bytes|page\.bytes|tpm\.log)=/ { $0 = substr($0, 1, width) } { print }'
awk -v s="$start" -v e="$end" 'BEGIN { printf "boot.seconds=%.1f\n", e - s }'
[ -z "${SERIAL_LOG:-}" ] || [ "$fresh" = 0 ] || echo "boot.serial_log=$SERIAL_LOG"
# isa-debug-exit: 33 when the kernel passed, 35 when it failed; QEMU's own
# errors end it with 1, as a 0 written to the port does.
case $status in
  33) echo "boot.result=pass ($road)"; exit 0 ;;
  35) echo "boot.result=fail ($road): the kernel reports a failure"; exit 1 ;;
  124) echo "boot.result=fail ($road): no verdict within $limit s (nothing written to the isa-debug-exit port 0xF4)"; exit 1 ;;
  0) echo "boot.result=fail ($road): the machine reset before a verdict (a triple fault, or the kernel reset it)"; exit 1 ;;
  1) echo "boot.result=fail ($road): QEMU ended with status 1, no verdict: it could not start or run the machine (its message is above), or the kernel wrote 0 to port 0xF4"; exit 1 ;;
  *) echo "boot.result=fail ($road): QEMU ended with status $status, no verdict"; exit 1 ;;
esac
