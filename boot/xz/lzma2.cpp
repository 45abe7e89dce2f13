// LZMA2 chunks: a control byte, sizes, an optional properties byte, then
// stored bytes or LZMA data. The feeding step keeps the range decoder away
// from the end of its input: it decodes straight from the input while 21
// bytes lie ahead, and otherwise from `hold`, where the chunk's last bytes
// are followed by zeros.
#include "decompressor/heap.h"
#include "decompressor/string.h"
#include "xz/lzma2.h"

namespace boot {
namespace {

// Decodes the LZMA2 chunks of a block as a state machine that can stop when input or output runs
// out and resume at the next call. lzma2_block_reset must come first: it sizes the window and
// makes a window reset due. lzma2_decode_chunks then takes header bytes one stage at a time and
// passes the data to the symbol loop or the raw copy. Progress lives in lzma2_decoder_state, where
// packed_left and unpacked_left count what the chunk still owes on either side.
constexpr u32 DICT_PROPERTY_MAX = 39; // 3 GiB; the format's 40 is refused
// pb = 4, lp = 4, lc = 8 packed as (pb * 5 + lp) * 9 + lc, which is 224.
constexpr u32 PROPERTIES_MAX = (4 * 5 + 4) * 9 + 8;
constexpr u32 LITERAL_BITS_MAX = 4; // lc + lp
constexpr u32 RANGE_INIT_BYTES = 5;

constexpr u8 CONTROL_END = 0x00;
constexpr u8 CONTROL_STORED_RESET = 0x01;
constexpr u8 CONTROL_STORED = 0x02;
constexpr u8 CONTROL_LZMA = 0x80;             // keeps state
constexpr u8 CONTROL_LZMA_STATE_RESET = 0xA0;
constexpr u8 CONTROL_LZMA_NEW_PROPS = 0xC0;
constexpr u8 CONTROL_LZMA_DICT_RESET = 0xE0;

xz_status read_control(lzma2_decoder_state* s, xz_io_buffer* io, u8 c)
{
    if (c == CONTROL_STORED_RESET || c >= CONTROL_LZMA_DICT_RESET) {
        s->dict_reset_due = false;
        // Properties do not outlive a window reset: after a stored chunk that resets, the first
        // LZMA chunk must bring new ones. Controls from 0xE0 clear the flag again below.
        s->props_due = true;
        lz_window_reset(&s->window, io);
    } else if (s->dict_reset_due) {
        return XZ_CORRUPT; // every block starts with a window reset
    }

    if (c >= CONTROL_LZMA) {
        // Bits 16 to 20 of the unpacked size minus one; two bytes and the 1 follow. 0x1F, 0xFF,
        // 0xFF gives 2 MiB.
        s->unpacked_left = u32(c & 0x1F) << 16;
        s->chunk_stage = CHUNK_UNPACKED_HIGH;
        if (c >= CONTROL_LZMA_NEW_PROPS) {
            s->props_due = false;
            s->after_sizes = CHUNK_PROPERTIES_BYTE;
        } else if (s->props_due) {
            return XZ_CORRUPT;
        } else {
            s->after_sizes = CHUNK_RANGE_INIT;
            if (c >= CONTROL_LZMA_STATE_RESET)
                lzma_model_reset(s);
        }
        return XZ_CONTINUE;
    }
    if (c != CONTROL_STORED_RESET && c != CONTROL_STORED)
        return XZ_CORRUPT;
    s->chunk_stage = CHUNK_PACKED_HIGH;
    s->after_sizes = CHUNK_RAW_DATA;
    return XZ_CONTINUE;
}

// Splits the packed byte: 93 gives pb = 2, lp = 0, lc = 3, so pb_mask is 3 and lp_mask 0.
bool read_properties(lzma2_decoder_state* s, u32 p)
{
    if (p > PROPERTIES_MAX)
        return false;
    u32 pb = p / 45, lp = (p % 45) / 9, lc = p % 9;
    s->model.pb_mask = (1u << pb) - 1;
    // Up to 4 bits select one of the 16 literal coders; more would index past the end of probs.
    if (lc + lp > LITERAL_BITS_MAX)
        return false;
    s->model.lp_mask = (1u << lp) - 1;
    s->model.lc = lc;
    return true;
}

// One run of the symbol loop over feed[feed_pos, ...).
bool run_symbols(lzma2_decoder_state* s, const u8* feed, u64 pos, u64 limit)
{
    s->rc.feed = feed;
    s->rc.feed_pos = pos;
    s->rc.feed_limit = limit;
    return lzma_decode_symbols(s);
}

} // namespace

xz_status lzma2_block_reset(lzma2_decoder_state* s, u8 p)
{
    if (p > DICT_PROPERTY_MAX)
        return XZ_UNSUPPORTED;
    lz_window& w = s->window;
    // Sizes alternate between 2 and 3 times a power of two: p = 0 gives 4 KiB, 1 gives 6 KiB, 2
    // gives 8 KiB. p = 40 would overflow 32 bits.
    w.dict_size = (2 + (p & 1u)) << (p / 2 + 11);
    if (w.call_mode != XZ_SINGLE_CALL) {
        if (w.dict_size > w.dict_size_max)
            return XZ_OVER_LIMIT;
        w.span = w.dict_size;
        // The buffer only grows. Its old contents may go, since the block cannot decode before a
        // window reset.
        if (w.call_mode == XZ_GROWING_WINDOW && w.capacity < w.dict_size) {
            w.capacity = w.dict_size;
            if (w.base)
                bump_release(w.base);
            // Above 2 GiB the size is negative as the allocator reads it,
            // which it refuses.
            w.base = static_cast<u8*>(bump_alloc(s32(w.dict_size)));
            if (!w.base) {
                // With capacity 0 a later block allocates again instead of using the null base.
                w.capacity = 0;
                return XZ_NO_MEMORY;
            }
        }
    }
    s->chunk_stage = CHUNK_CONTROL_BYTE;
    s->dict_reset_due = true;
    s->hold_len = 0;
    return XZ_CONTINUE;
}

// Finishes the held bytes first, then decodes straight from the input, then holds a short tail.
// False means corrupt data; true may also mean that input or output ran out.
bool lzma2_chunk_symbols(lzma2_decoder_state* s, xz_io_buffer* io)
{
    u64 avail = io->input_len - io->input_pos;

    // With packed_left at 0 output can still be due, such as the rest of a match cut off by stop;
    // the loop then runs over zeros.
    if (s->hold_len > 0 || s->packed_left == 0) {
        u64 take = min_u64(min_u64(2 * LZMA_LOOKAHEAD - s->hold_len, s->packed_left - s->hold_len), avail);
        memcpy(s->hold + s->hold_len, io->input + io->input_pos, take);
        u64 total = s->hold_len + take;
        u64 limit;
        if (total == s->packed_left) {
            mem_fill(s->hold + total, 0, LZMA2_HOLD_SIZE - total);
            limit = total;
        } else if (total < LZMA_LOOKAHEAD) {
            s->hold_len = u32(total);
            io->input_pos += take;
            return true;
        } else {
            limit = total - LZMA_LOOKAHEAD;
        }
        // A position past total means that padding zeros were consumed as data.
        if (!run_symbols(s, s->hold, 0, limit) || s->rc.feed_pos > total)
            return false;
        u64 used = s->rc.feed_pos;
        s->packed_left -= u32(used);
        // The loop stopped within the older bytes. Those added by this call were never counted in
        // input_pos, so they are simply read again later.
        if (used < s->hold_len) {
            s->hold_len -= u32(used);
            mem_move(s->hold, s->hold + used, s->hold_len);
            return true;
        }
        // Only bytes beyond the old hold come from this input: with 10 held and 25 used, it
        // advances by 15.
        io->input_pos += used - s->hold_len;
        s->hold_len = 0;
    }

    avail = io->input_len - io->input_pos;
    if (avail >= LZMA_LOOKAHEAD) {
        // Symbols may start up to the chunk's end if a full look-ahead lies behind it; otherwise
        // the input's end sets the limit. With 100 bytes available, packed_left = 50 allows starts
        // up to offset 50, but 90 only up to 79.
        u64 limit = avail >= u64(s->packed_left) + LZMA_LOOKAHEAD ? io->input_pos + s->packed_left
                                                                   : io->input_len - LZMA_LOOKAHEAD;
        if (!run_symbols(s, io->input, io->input_pos, limit))
            return false;
        u64 used = s->rc.feed_pos - io->input_pos;
        if (used > s->packed_left)
            return false;
        s->packed_left -= u32(used);
        io->input_pos = s->rc.feed_pos;
    }

    avail = io->input_len - io->input_pos;
    if (avail < LZMA_LOOKAHEAD) {
        // Stops at the chunk's end, so the next control byte stays in the input. packed_left still
        // counts the held bytes.
        u64 keep = min_u64(avail, s->packed_left);
        memcpy(s->hold, io->input + io->input_pos, keep);
        s->hold_len = u32(keep);
        io->input_pos += keep;
    }
    return true;
}

xz_status lzma2_decode_chunks(lzma2_decoder_state* s, xz_io_buffer* io)
{
    // LZMA data may go on without new input, from the hold or a pending match.
    while (io->input_pos < io->input_len || s->chunk_stage == CHUNK_LZMA_DATA) {
        switch (s->chunk_stage) {
        case CHUNK_CONTROL_BYTE: {
            u8 c = io->input[io->input_pos++];
            if (c == CONTROL_END)
                return XZ_END;
            if (read_control(s, io, c) != XZ_CONTINUE)
                return XZ_CORRUPT;
            break;
        }
        case CHUNK_UNPACKED_HIGH:
            s->unpacked_left += u32(io->input[io->input_pos++]) << 8;
            s->chunk_stage = CHUNK_UNPACKED_LOW;
            break;
        case CHUNK_UNPACKED_LOW:
            s->unpacked_left += u32(io->input[io->input_pos++]) + 1;
            s->chunk_stage = CHUNK_PACKED_HIGH;
            break;
        case CHUNK_PACKED_HIGH:
            s->packed_left = u32(io->input[io->input_pos++]) << 8;
            s->chunk_stage = CHUNK_PACKED_LOW;
            break;
        case CHUNK_PACKED_LOW:
            s->packed_left += u32(io->input[io->input_pos++]) + 1;
            s->chunk_stage = s->after_sizes;
            break;
        case CHUNK_PROPERTIES_BYTE:
            if (!read_properties(s, io->input[io->input_pos++]))
                return XZ_CORRUPT;
            lzma_model_reset(s);
            s->chunk_stage = CHUNK_RANGE_INIT;
            [[fallthrough]];
        case CHUNK_RANGE_INIT:
            if (s->packed_left < RANGE_INIT_BYTES)
                return XZ_CORRUPT;
            if (!range_decoder_prime(s, io))
                return XZ_CONTINUE;
            // Subtracted once all five bytes are in, so a resumed call repeats the size check on
            // the same value.
            s->packed_left -= RANGE_INIT_BYTES;
            s->chunk_stage = CHUNK_LZMA_DATA;
            [[fallthrough]];
        case CHUNK_LZMA_DATA: {
            // Bounded by the free output too, so the flush below always fits.
            lz_window_set_stop(&s->window, min_u64(io->output_len - io->output_pos, s->unpacked_left));
            if (!lzma2_chunk_symbols(s, io))
                return XZ_CORRUPT;
            s->unpacked_left -= u32(lz_window_flush(&s->window, io));
            if (s->unpacked_left == 0) {
                // Both sizes must run out together, with no match left over and the range
                // decoder's code at zero.
                if (s->packed_left != 0 || s->model.pending_len != 0 || s->rc.code != 0)
                    return XZ_CORRUPT;
                // A next chunk that keeps the model state does not reset the range decoder itself,
                // yet has its own five start bytes.
                range_decoder_reset(s);
                s->chunk_stage = CHUNK_CONTROL_BYTE;
            } else if (io->output_pos == io->output_len ||
                       (io->input_pos == io->input_len && s->hold_len < s->packed_left)) {
                // Another pass could make no progress. Otherwise the loop goes on, for instance
                // after the window wrapped with output still free.
                return XZ_CONTINUE;
            }
            break;
        }
        case CHUNK_RAW_DATA:
            lz_window_copy_raw(&s->window, io, &s->packed_left);
            if (s->packed_left > 0)
                return XZ_CONTINUE;
            s->chunk_stage = CHUNK_CONTROL_BYTE;
            break;
        }
    }
    return XZ_CONTINUE;
}

} // namespace boot
