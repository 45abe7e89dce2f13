#!/bin/sh
# Builds a benchmark corpus: 64 MiB of x86-64 machine code, the .text
# sections of the ELF files under the given directories (default: this
# machine's shared libraries) in sorted path order, packed the way the boot
# image packs its payload.
# Usage: make_corpus.sh OUTPUT.xz [SIZE_BYTES [DIRECTORY...]]
#   make_corpus.sh corpus.xz                       the default corpus
#   make_corpus.sh other.xz 67108864 /usr/bin /usr/sbin /usr/libexec /usr/lib/gcc /usr/lib/llvm-14
set -eu
out=$1
size=${2:-67108864}
[ $# -ge 2 ] && shift 2 || shift $#
[ $# -gt 0 ] || set -- /usr/lib/x86_64-linux-gnu
raw=${out%.xz}.bin
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
: > "$raw"
if [ "$*" = /usr/lib/x86_64-linux-gnu ]; then
    find "$@" -name '*.so*' -type f
else
    find "$@" -type f
fi | LC_ALL=C sort | while read -r lib; do
    [ "$(wc -c < "$raw")" -ge "$size" ] && break
    objcopy -O binary --only-section=.text "$lib" "$tmp" 2>/dev/null || continue
    cat "$tmp" >> "$raw"
done
truncate -s "$size" "$raw"
xz -T1 --check=crc32 --x86 --lzma2=preset=9e,dict=32MiB -c "$raw" > "$out"
echo "corpus: $raw ($(wc -c < "$raw") bytes) -> $out ($(wc -c < "$out") bytes)"
