#!/usr/bin/env bash
# Installs the Debian packages of the named groups, when missing.
#
# usage: scripts/install-deps.sh [build|boot|test]   (default: test)
#
# Each group takes the one before it as well:
#   build  building bootimage, the modules and the build's own tools;
#   boot   scripts/boot.sh's roads under QEMU and its firmware;
#   test   every test, fuzz target and benchmark.
set -euo pipefail

build=(
  cmake ninja-build g++ binutils xz-utils
  python3 # the EFI loaders of the mixed-mode and hand-over roads
)
boot=(qemu-system-x86 ovmf ovmf-ia32 mtools)
test=(
  clang-14 libclang-rt-14-dev lld llvm-14
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libunicorn-dev
  dosfstools sbsigntool swtpm swtpm-tools tpm2-tools
  systemd-boot-efi # its x64 EFI binary: a third-party boot manager in the UEFI boot cases
  openssl # unlocks the firmware test key for sbsign (efi_app.options_secboot)
  make # the Unix Makefiles tree that tests/boot_script hands to scripts/boot.sh
  7zip # bench/xz_bench --compare only: 7zz is a timing yardstick
)

case "${1:-test}" in
  build) packages=("${build[@]}") ;;
  boot) packages=("${build[@]}" "${boot[@]}") ;;
  test) packages=("${build[@]}" "${boot[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [build|boot|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
