#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils xz-utils python3 zlib1g-dev
  qemu-system-x86 ovmf ovmf-ia32 mtools dosfstools
  systemd-boot-efi # its x64 EFI binary: a third-party boot manager in the UEFI boot cases
  libunicorn-dev sbsigntool swtpm swtpm-tools tpm2-tools llvm-14
  openssl # unlocks the firmware test key for sbsign (efi_app.options_secboot)
  7zip # bench/xz_bench --compare only: 7zz is a timing yardstick
)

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
