// The x86 branch/call/jump filter (.xz filter ID 0x04) in its decoding
// direction: the absolute CALL/JMP displacements written by the encoder
// are turned back into relative ones, in place.
#pragma once

#include "xz/lzma2.h"

namespace boot {

inline constexpr u32 X86_FILTER_ID = 0x04;
inline constexpr u32 BRANCH_HOLD_SIZE = 16;

struct branch_filter_state {
    u32 filter_id;
    xz_status inner_status; // last status of the chunk layer
    bool one_shot;
    u32 block_offset; // block offset of the first unconverted byte (mod 2^32)
    u32 x86_mask;     // recent unconverted E8/E9 bytes, carried between calls
    u8* saved_output;
    u64 saved_output_pos;
    u64 saved_output_len;
    u64 ready; // converted bytes at the front of hold
    u64 held;  // bytes in hold: converted first, then unconverted
    u8 hold[BRANCH_HOLD_SIZE];
};

xz_status branch_filter_reset(branch_filter_state* f, u8 id);
// Decodes through the filter; the bytes it writes also go into *crc
// (null: the block has no CRC32 check).
xz_status branch_filter_run(branch_filter_state* f, lzma2_decoder_state* chunks, xz_io_buffer* io, u32* crc);
void branch_filter_apply(branch_filter_state* f, u8* buffer, u64* pos, u64 end);
u64 x86_branch_convert(branch_filter_state* f, u8* bytes, u64 size);
void branch_filter_drain(branch_filter_state* f, xz_io_buffer* io);

} // namespace boot
