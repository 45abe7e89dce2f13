#!/bin/sh
# Builds the benchmark corpus: 64 MiB of x86-64 machine code, the .text
# sections of this machine's shared libraries in sorted path order, packed
# the way the boot image packs its payload.
# Usage: make_corpus.sh OUTPUT.xz [SIZE_BYTES]
set -eu
out=$1
size=${2:-67108864}
raw=${out%.xz}.bin
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
: > "$raw"
find /usr/lib/x86_64-linux-gnu -name '*.so*' -type f | LC_ALL=C sort | while read -r lib; do
    [ "$(wc -c < "$raw")" -ge "$size" ] && break
    objcopy -O binary --only-section=.text "$lib" "$tmp" 2>/dev/null || continue
    cat "$tmp" >> "$raw"
done
truncate -s "$size" "$raw"
xz -T1 --check=crc32 --x86 --lzma2=preset=9e,dict=32MiB -c "$raw" > "$out"
echo "corpus: $raw ($(wc -c < "$raw") bytes) -> $out ($(wc -c < "$out") bytes)"
