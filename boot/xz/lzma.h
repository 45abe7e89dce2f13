// LZMA: the range decoder, the probability model, the LZ window and the
// symbol loop. The chunk layer (lzma2.h) decides how far the range decoder
// may read (feed_limit) and how much the window may take (stop); the loop
// decodes within both and never tests for the end of its input.
#pragma once

#include "xz/xz.h"

namespace boot {

struct range_decoder {
    u32 range;
    u32 code;
    u32 init_left; // start bytes still to read; 5 after a reset
    const u8* feed; // the caller's input or the chunk layer's hold
    u64 feed_pos;
    u64 feed_limit; // symbols start only while feed_pos <= feed_limit
};

struct lz_window {
    u8* base; // single-call: the output position at the last window reset
    u64 flushed;
    u64 write_pos;
    u64 filled; // valid bytes: the highest write_pos since the reset
    u64 stop;
    u64 span; // positions wrap here (multi-call)
    u32 dict_size;
    u32 dict_size_max;
    u32 capacity; // bytes allocated for base (growing-window mode)
    xz_call_mode call_mode;
};

// The probabilities, one contiguous array so that a reset is one pass.
// Offsets in probability units; each bit tree is indexed from 1.
namespace lzma_probs {
inline constexpr u32 STATES = 12;
inline constexpr u32 POS_STATES_MAX = 16;
inline constexpr u32 LITERAL_CODER_SIZE = 0x300;
inline constexpr u32 LITERAL_CODERS = 16; // lc + lp up to 4

// length_coder layout, relative to its start
inline constexpr u32 LEN_CHOICE = 0;
inline constexpr u32 LEN_CHOICE2 = 1;
inline constexpr u32 LEN_LOW = 2;                          // 16 x 8
inline constexpr u32 LEN_MID = LEN_LOW + POS_STATES_MAX * 8; // 16 x 8
inline constexpr u32 LEN_HIGH = LEN_MID + POS_STATES_MAX * 8; // 256
inline constexpr u32 LEN_CODER_SIZE = LEN_HIGH + 256;

inline constexpr u32 IS_MATCH = 0; // 12 x 16
inline constexpr u32 IS_REP = IS_MATCH + STATES * POS_STATES_MAX;
inline constexpr u32 IS_REP_G0 = IS_REP + STATES;
inline constexpr u32 IS_REP_G1 = IS_REP_G0 + STATES;
inline constexpr u32 IS_REP_G2 = IS_REP_G1 + STATES;
inline constexpr u32 IS_REP0_LONG = IS_REP_G2 + STATES; // 12 x 16
inline constexpr u32 POS_SLOT = IS_REP0_LONG + STATES * POS_STATES_MAX; // 4 x 64
inline constexpr u32 POS_SPECIAL = POS_SLOT + 4 * 64; // 114: slots 4 to 13
inline constexpr u32 POS_ALIGN = POS_SPECIAL + 114;   // 16
inline constexpr u32 LEN_CODER = POS_ALIGN + 16;
inline constexpr u32 REP_LEN_CODER = LEN_CODER + LEN_CODER_SIZE;
inline constexpr u32 LITERAL = REP_LEN_CODER + LEN_CODER_SIZE;
inline constexpr u32 COUNT = LITERAL + LITERAL_CODERS * LITERAL_CODER_SIZE;
static_assert(COUNT == 14134);
} // namespace lzma_probs

struct lzma_model {
    u32 rep[4]; // distance d copies from d + 1 bytes back
    u32 state;  // 0 to 11
    u32 pending_len; // bytes of the current match not yet copied
    u32 lc;
    u32 lp_mask;
    u32 pb_mask;
    u16 probs[lzma_probs::COUNT];
};

struct lzma2_decoder_state;

// The reset value of every probability: one half on the 11-bit scale.
inline constexpr u16 PROB_INIT = 0x400;

void range_decoder_reset(lzma2_decoder_state* s);
bool range_decoder_prime(lzma2_decoder_state* s, xz_io_buffer* io);
void lzma_model_reset(lzma2_decoder_state* s);
bool lzma_decode_symbols(lzma2_decoder_state* s);

void lz_window_reset(lz_window* w, const xz_io_buffer* io);
void lz_window_set_stop(lz_window* w, u64 wanted);
u64 lz_window_flush(lz_window* w, xz_io_buffer* io);
void lz_window_copy_raw(lz_window* w, xz_io_buffer* io, u32* left);
bool lz_window_repeat(lz_window* w, u32* len, u32 distance);

} // namespace boot
