#!/bin/sh
# Builds the decoder's test streams with the xz command from deterministic
# inputs. Usage: make_fixtures.sh INPUT_GENERATOR OUTPUT_DIR
# Writes, per fixture NAME: NAME.in (original bytes) and NAME.xz, and a
# manifest line "NAME STREAM_BYTES" where STREAM_BYTES is the length of the
# first stream (the decoder stops there; padding or a second stream follow).
set -eu
gen=$1
out=$2
mkdir -p "$out"
cd "$out"
: > manifest.tmp
: > negative.tmp

input() { # name kind size
    [ -f "$1.in" ] || "$gen" "$2" "$3" "$1.in"
}

good() { # name kind size xz-options...
    name=$1 kind=$2 size=$3
    shift 3
    input "$name" "$kind" "$size"
    xz -c -T1 "$@" "$name.in" > "$name.xz"
    echo "$name $(wc -c < "$name.xz")" >> manifest.tmp
}

bad() { # name expected-status kind size xz-options...
    name=$1 status=$2 kind=$3 size=$4
    shift 4
    input "$name" "$kind" "$size"
    xz -c -T1 "$@" "$name.in" > "$name.xz"
    echo "$name $status" >> negative.tmp
}

good empty text 0 -0 --check=crc32
good text_p0 text 20000 -0 --check=crc32
good text_p6 text 300000 -6 --check=crc32
good text_p9e text 200000 -9e --check=crc32
good text_check_none text 50000 -6 --check=none
good random_stored random 200000 -6 --check=crc32
good zeros_multi_chunk zeros 3000000 -6 --check=crc32
good x86_p6 x86 400000 --check=crc32 --x86 --lzma2=preset=6
good x86_p9e x86 300000 --check=crc32 --x86 --lzma2=preset=9e,dict=1MiB
good x86_check_none x86 100000 --check=none --x86 --lzma2=preset=0
good mixed_over_2mib mixed 2600000 --check=crc32 --x86 --lzma2=preset=6
# The single-call filter pass checks the block in 128 KiB slices: a block
# of whole slices, and one whose last slice is shorter than an operand.
good x86_two_slices x86 262144 --check=crc32 --x86 --lzma2=preset=6
good x86_two_slices_and_2 x86 262146 --check=crc32 --x86 --lzma2=preset=6
good mixed_lzma2 mixed 700000 --check=crc32 -6
good text_dict_4k text 200000 --check=crc32 --lzma2=preset=6,dict=4KiB
good x86_dict_4k x86 100000 --check=crc32 --x86 --lzma2=preset=6,dict=4KiB
good mixed_dict_8k mixed 300000 --check=crc32 --lzma2=preset=6,dict=8KiB
good text_lc0_lp0_pb0 text 100000 --check=crc32 --lzma2=preset=6,lc=0,lp=0,pb=0
good text_lc4 text 100000 --check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=2
good x86_lc1_lp2_pb4 x86 100000 --check=crc32 --lzma2=preset=6,lc=1,lp=2,pb=4
good text_lc0_lp4_pb0 text 100000 --check=crc32 --lzma2=preset=6,lc=0,lp=4,pb=0
good mixed_blocks_with_sizes mixed 900000 --check=crc32 -6 -T2 --block-size=200KiB
good text_blocks_without_sizes text 300000 --check=crc32 -6 --block-size=64KiB
good x86_blocks_with_sizes x86 500000 --check=crc32 -T2 --block-size=100KiB --x86 --lzma2=preset=6
good small_text text 3000 --check=crc32 -6
good small_x86 x86 4000 --check=crc32 --x86 --lzma2=preset=6
good small_x86_dict_4k x86 6000 --check=crc32 --x86 --lzma2=preset=6,dict=4KiB

# A second stream and Stream Padding behind the first are never read.
cat text_p0.xz x86_p6.xz > concatenated.xz
cp text_p0.in concatenated.in
echo "concatenated $(wc -c < text_p0.xz)" >> manifest.tmp
cat text_p0.xz > padded.xz
printf '\000\000\000\000' >> padded.xz
cp text_p0.in padded.in
echo "padded $(wc -c < text_p0.xz)" >> manifest.tmp

bad check_crc64 6 text 1000 -6 --check=crc64
bad check_sha256 6 text 1000 -6 --check=sha256
bad x86_start_offset 6 x86 1000 --check=crc32 --x86=start=16 --lzma2
bad delta_filter 6 text 1000 --check=crc32 --delta=dist=4 --lzma2
bad lzma_alone 5 text 1000 --format=lzma

# Bare LZMA2 chunk sequences, for the chunk layer alone.
for f in text_p6 random_stored zeros_multi_chunk mixed_lzma2; do
    xz -c -T1 --format=raw --lzma2=preset=6 "$f.in" > "$f.lzma2"
done
xz -c -T1 --format=raw --lzma2=preset=6,lc=0,lp=0,pb=0 small_text.in > small_text_lc0.lzma2
cp small_text.in small_text_lc0.in
# The x86 filter alone: what LZMA2 yields before the filter is undone.
for f in x86_p6 mixed_over_2mib; do
    xz -c -T1 --format=raw --x86 --lzma2=preset=6 "$f.in" | xz -dc --format=raw --lzma2=preset=6 > "$f.x86conv"
done

mv manifest.tmp manifest.txt
mv negative.tmp negative.txt
