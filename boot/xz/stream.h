// The .xz stream stage machine's record: Stream Header, Blocks, Index and
// Stream Footer, each verified as it passes.
#pragma once

#include "decompressor/heap.h"
#include "xz/x86_filter.h"

namespace boot {

enum xz_stage : u32 {
    STAGE_STREAM_HEADER = 0,
    STAGE_BLOCK_START = 1,
    STAGE_BLOCK_HEADER = 2,
    STAGE_BLOCK_DATA = 3,
    STAGE_BLOCK_PADDING = 4,
    STAGE_BLOCK_CHECK = 5,
    STAGE_INDEX = 6,
    STAGE_INDEX_PADDING = 7,
    STAGE_INDEX_CRC = 8,
    STAGE_STREAM_FOOTER = 9,
};

enum xz_index_field : u32 {
    INDEX_RECORD_COUNT = 0,
    INDEX_UNPADDED_SIZE = 1,
    INDEX_UNPACKED_SIZE = 2,
};

inline constexpr u32 XZ_STREAM_HEADER_SIZE = 12;
inline constexpr u32 XZ_BLOCK_HEADER_MAX = (255 + 1) * 4;
inline constexpr u32 XZ_CHECK_NONE = 0;
inline constexpr u32 XZ_CHECK_CRC32 = 1;
inline constexpr u32 LZMA2_FILTER_ID = 0x21;

// What the blocks and the Index each add up; equal digests stand in for
// comparing every Index Record with its block.
struct xz_size_digest {
    u64 unpadded_total;
    u64 unpacked_total;
    u32 digest;
};

struct xz_decoder {
    xz_stage stage;
    u32 bit_shift;
    u64 varint_value;
    u64 input_mark;
    u64 output_mark;
    u32 running_crc;
    u32 check_kind;
    xz_call_mode call_mode;
    bool stalled_once;
    u64 declared_packed; // all ones when absent
    u64 declared_unpacked;
    u32 header_size;
    u64 block_packed;
    u64 block_unpacked;
    u64 block_count;
    xz_size_digest block_digest;
    xz_index_field index_field;
    u64 index_size;
    u64 records_left;
    xz_size_digest index_digest;
    u64 staging_pos;
    u64 staging_len;
    u8 staging[XZ_BLOCK_HEADER_MAX];
    lzma2_decoder_state* chunk_decoder;
    branch_filter_state* filter;
    bool filter_active;
    // Multi-call: the final status once the stream ended or failed; a
    // failed step can leave the window state half-updated, so no later
    // step may run on it.
    xz_status final_status;
};

// Everything the decoder takes from the 64 KiB boot heap (three records,
// each raised to the allocator's 8-byte alignment), with room left for the
// unpacking's program-header copy and the placement's command line.
inline constexpr u64 XZ_HEAP_FOOTPRINT =
    ((sizeof(xz_decoder) + 7) & ~u64(7)) + ((sizeof(branch_filter_state) + 7) & ~u64(7)) +
    ((sizeof(lzma2_decoder_state) + 7) & ~u64(7));
static_assert(XZ_HEAP_FOOTPRINT <= HEAP_SIZE / 2, "decoder state must leave half the boot heap free");

bool xz_fill_header_buffer(xz_decoder* d, xz_io_buffer* io);
xz_status xz_read_varint(xz_decoder* d, const u8* bytes, u64* pos, u64 len);
void xz_index_hash_input(xz_decoder* d, const xz_io_buffer* io);

} // namespace boot
