// The LZMA2 chunk layer: control bytes, chunk sizes and resets, stored
// chunks, and the feeding of the LZMA symbol loop with its look-ahead.
#pragma once

#include "xz/lzma.h"

namespace boot {

enum lzma2_chunk_stage : u32 {
    CHUNK_CONTROL_BYTE = 0,
    CHUNK_UNPACKED_HIGH = 1,
    CHUNK_UNPACKED_LOW = 2,
    CHUNK_PACKED_HIGH = 3,
    CHUNK_PACKED_LOW = 4,
    CHUNK_PROPERTIES_BYTE = 5,
    CHUNK_RANGE_INIT = 6,
    CHUNK_LZMA_DATA = 7,
    CHUNK_RAW_DATA = 8,
};

// One LZMA symbol reads at most 20 input bytes and the loop ends with one
// more normalisation: the range decoder runs only while this many bytes
// lie in front of it (or the chunk's rest lies zero-padded in hold).
inline constexpr u32 LZMA_LOOKAHEAD = 21;
inline constexpr u32 LZMA2_HOLD_SIZE = 3 * LZMA_LOOKAHEAD;

struct lzma2_decoder_state {
    range_decoder rc;
    lz_window window;
    lzma2_chunk_stage chunk_stage;
    lzma2_chunk_stage after_sizes;
    u32 unpacked_left;
    u32 packed_left;
    bool dict_reset_due;
    bool props_due;
    lzma_model model;
    u32 hold_len;
    u8 hold[LZMA2_HOLD_SIZE];
};

xz_status lzma2_block_reset(lzma2_decoder_state* s, u8 dict_property);
xz_status lzma2_decode_chunks(lzma2_decoder_state* s, xz_io_buffer* io);
bool lzma2_chunk_symbols(lzma2_decoder_state* s, xz_io_buffer* io);

} // namespace boot
