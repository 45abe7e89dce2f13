#!/bin/sh
# Builds a benchmark corpus from the ELF files under the given directories
# (default: this machine's shared libraries) in sorted path order, SIZE
# bytes of it (default 64 MiB), packed the way the boot image packs its
# payload. What each file gives depends on the mode:
#   (none)         its .text section: x86-64 machine code only
#   --whole        the whole file: code and data, symbol and string tables,
#                  relocation sections
#   --kernel-like  its sections in a kernel ELF's order, code, read-only
#                  data, data, then symbol and string tables and
#                  relocations: the corpus that stands for a kernel payload
# Both whole-file modes take each content once: copies of one file (the
# graphics drivers are a dozen links to one) would be one long match.
# Usage: make_corpus.sh [--whole | --kernel-like] OUTPUT.xz [SIZE_BYTES [DIRECTORY...]]
#   make_corpus.sh corpus.xz                       the default corpus
#   make_corpus.sh other.xz 67108864 /usr/bin /usr/sbin /usr/libexec /usr/lib/gcc /usr/lib/llvm-14
#   make_corpus.sh --whole libraries.xz
#   make_corpus.sh --whole executables.xz 67108864 /usr/bin /usr/sbin /usr/libexec
#   make_corpus.sh --kernel-like kernel.xz
set -eu
mode=text
case ${1:-} in
--whole) mode=whole; shift ;;
--kernel-like) mode=kernel; shift ;;
esac
out=$1
size=${2:-67108864}
[ $# -ge 2 ] && shift 2 || shift $#
[ $# -gt 0 ] || set -- /usr/lib/x86_64-linux-gnu
raw=${out%.xz}.bin
tmp=$(mktemp)
seen=$(mktemp)
trap 'rm -f "$tmp" "$seen"' EXIT
: > "$raw"

# Whether the file is an ELF file whose content has not been taken yet.
new_elf() {
    [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || return 1
    sum=$(cksum < "$1")
    grep -qxF "$sum" "$seen" && return 1
    echo "$sum" >> "$seen"
}

# Appends what one file gives in this mode; fails for a file it skips.
append() {
    case $mode in
    text)
        objcopy -O binary --only-section=.text "$1" "$tmp" 2>/dev/null || return 1
        cat "$tmp" >> "$raw" ;;
    whole)
        new_elf "$1" || return 1
        cat "$1" >> "$raw" ;;
    kernel)
        new_elf "$1" || return 1
        for section in .text .rodata .data.rel.ro .data .symtab .strtab .dynsym .dynstr .rela.dyn; do
            objcopy --dump-section "$section=$tmp" "$1" /dev/null 2>/dev/null || continue
            cat "$tmp" >> "$raw"
        done ;;
    esac
}

if [ "$*" = /usr/lib/x86_64-linux-gnu ]; then
    find "$@" -name '*.so*' -type f
else
    find "$@" -type f
fi | LC_ALL=C sort | while read -r lib; do
    [ "$(wc -c < "$raw")" -ge "$size" ] && break
    append "$lib" || continue
done
truncate -s "$size" "$raw"
xz -T1 --check=crc32 --x86 --lzma2=preset=9e,dict=32MiB -c "$raw" > "$out"
echo "corpus: $raw ($(wc -c < "$raw") bytes) -> $out ($(wc -c < "$out") bytes)"
