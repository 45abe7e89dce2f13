// LZMA symbol decoding. The loop keeps the range decoder, the window
// position and the model's small state in locals; the record is written
// back once per call. The range decoder never tests for the end of its
// input: the chunk layer only lets it run with enough bytes in front.
#include "xz/lzma2.h"

namespace boot {
namespace {

using namespace lzma_probs;

constexpr u32 RANGE_TOP = 1u << 24;
constexpr u32 PROB_BITS = 11;
constexpr u32 PROB_ONE = 1u << PROB_BITS;
constexpr u32 PROB_SHIFT = 5;
constexpr u32 LITERAL_STATES = 7; // states below this follow a literal
constexpr u32 MATCH_LEN_MIN = 2;
constexpr u32 END_POS_SLOT = 14; // slots from here on use direct bits and the align tree

struct range_regs {
    u32 range;
    u32 code;
    const u8* in;

    __attribute__((always_inline)) void normalise()
    {
        if (range < RANGE_TOP) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }

    __attribute__((always_inline)) u32 bit(u16* prob)
    {
        normalise();
        u32 p = *prob;
        u32 bound = (range >> PROB_BITS) * p;
        if (code < bound) {
            range = bound;
            *prob = u16(p + ((PROB_ONE - p) >> PROB_SHIFT));
            return 0;
        }
        range -= bound;
        code -= bound;
        *prob = u16(p - (p >> PROB_SHIFT));
        return 1;
    }

    // A bit without a branch on its value, for the literal trees, whose
    // bits a branch predictor cannot guess; returns the bit.
    __attribute__((always_inline)) u32 bit_select(u16* prob)
    {
        normalise();
        u32 p = *prob;
        u32 bound = (range >> PROB_BITS) * p;
        u32 b = code >= bound;
        u32 mask = 0 - b;
        range = bound ^ ((bound ^ (range - bound)) & mask);
        code -= bound & mask;
        *prob = u16(p + (((PROB_ONE - p) >> PROB_SHIFT) & ~mask) - ((p >> PROB_SHIFT) & mask));
        return b;
    }

    __attribute__((always_inline)) u32 literal_tree(u16* probs)
    {
        u32 s = 1;
        do
            s = (s << 1) + bit_select(probs + s);
        while (s < 0x100);
        return s;
    }

    // Decodes bits into the tree index s until it reaches limit.
    __attribute__((always_inline)) u32 tree(u16* probs, u32 limit)
    {
        u32 s = 1;
        do
            s = (s << 1) + bit_select(probs + s);
        while (s < limit);
        return s - limit;
    }

    __attribute__((always_inline)) u32 reverse_tree(u16* probs, u32 bits, u32 value)
    {
        u32 s = 1;
        for (u32 i = 0; i < bits; ++i) {
            u32 b = bit_select(probs + s);
            s = (s << 1) + b;
            value += b << i;
        }
        return value;
    }

    __attribute__((always_inline)) u32 direct(u32 bits, u32 value)
    {
        do {
            normalise();
            range >>= 1;
            code -= range;
            u32 m = 0 - (code >> 31);
            code += range & m;
            value = (value << 1) + m + 1;
        } while (--bits);
        return value;
    }
};

__attribute__((always_inline)) inline u32 state_after_literal(u32 s)
{
    return s < 4 ? 0 : s < 10 ? s - 3 : s - 6;
}

__attribute__((always_inline)) inline u32 decode_length(range_regs& rc, u16* coder, u32 ps)
{
    if (!rc.bit(coder + LEN_CHOICE))
        return MATCH_LEN_MIN + rc.tree(coder + LEN_LOW + ps * 8, 8);
    if (!rc.bit(coder + LEN_CHOICE2))
        return MATCH_LEN_MIN + 8 + rc.tree(coder + LEN_MID + ps * 8, 8);
    return MATCH_LEN_MIN + 16 + rc.tree(coder + LEN_HIGH, 256);
}

__attribute__((always_inline)) inline u32 decode_distance(range_regs& rc, u16* probs, u32 len)
{
    u32 ls = (len < 5 ? len : 5) - MATCH_LEN_MIN;
    u32 slot = rc.tree(probs + POS_SLOT + ls * 64, 64);
    if (slot < 4)
        return slot;
    u32 n = (slot >> 1) - 1;
    u32 d = 2 + (slot & 1);
    if (slot < END_POS_SLOT) {
        d <<= n;
        return rc.reverse_tree(probs + POS_SPECIAL + d - slot - 1, n, d);
    }
    d = rc.direct(n - 4, d) << 4;
    return rc.reverse_tree(probs + POS_ALIGN, 4, d);
}

// The symbol loop. Single-call windows never wrap (span is the whole
// output) and filled always equals write_pos, so that variant drops the
// wrap arithmetic from every window access.
template <bool SINGLE_CALL> bool decode_symbols(lzma2_decoder_state* s)
{
    range_decoder& r = s->rc;
    lz_window& w = s->window;
    lzma_model& m = s->model;

    if (w.write_pos < w.stop && m.pending_len > 0)
        lz_window_repeat(&w, &m.pending_len, m.rep[0]);

    range_regs rc{r.range, r.code, r.feed + r.feed_pos};
    const u8* const in_limit = r.feed + r.feed_limit;
    u8* const base = w.base;
    const u64 stop = w.stop;
    const u64 span = w.span;
    const u64 dict_size = w.dict_size;
    u64 wp = w.write_pos;
    u64 filled = w.filled;
    u16* const probs = m.probs;
    const u32 lc = m.lc, lp_mask = m.lp_mask, pb_mask = m.pb_mask;
    u32 state = m.state;
    u32 rep0 = m.rep[0], rep1 = m.rep[1], rep2 = m.rep[2], rep3 = m.rep[3];
    u32 len = m.pending_len;
    bool ok = true;

    auto byte_at = [&](u32 d) -> u32 {
        if (SINGLE_CALL)
            return d < wp ? base[wp - d - 1] : 0;
        if (filled == 0)
            return 0;
        return base[d < wp ? wp - d - 1 : wp - d - 1 + span];
    };

    while (wp < stop && rc.in <= in_limit) {
        const u32 ps = u32(wp) & pb_mask;
        if (!rc.bit(probs + IS_MATCH + state * POS_STATES_MAX + ps)) {
            u32 prev = byte_at(0);
            u16* coder =
                probs + LITERAL + LITERAL_CODER_SIZE * ((prev >> (8 - lc)) + ((u32(wp) & lp_mask) << lc));
            u32 sym;
            if (state < LITERAL_STATES) {
                sym = rc.literal_tree(coder);
            } else {
                // Matched literal: while the decoded bits agree with the
                // byte at rep0, that byte's bits select the probabilities.
                u32 mb = byte_at(rep0) << 1;
                u32 off = 0x100;
                sym = 1;
                do {
                    u32 mbit = mb & off;
                    mb <<= 1;
                    u32 b = rc.bit_select(coder + off + mbit + sym);
                    sym = (sym << 1) + b;
                    off &= ~(mbit ^ (0 - b)); // b ? mbit : off & ~mbit
                } while (sym < 0x100);
            }
            base[wp++] = u8(sym);
            if (!SINGLE_CALL && filled < wp)
                filled = wp;
            state = state_after_literal(state);
            continue;
        }

        if (!rc.bit(probs + IS_REP + state)) {
            state = state < LITERAL_STATES ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = decode_length(rc, probs + LEN_CODER, ps);
            rep0 = decode_distance(rc, probs, len);
        } else if (!rc.bit(probs + IS_REP_G0 + state)) {
            if (!rc.bit(probs + IS_REP0_LONG + state * POS_STATES_MAX + ps)) {
                state = state < LITERAL_STATES ? 9 : 11;
                len = 1;
            } else {
                state = state < LITERAL_STATES ? 8 : 11;
                len = decode_length(rc, probs + REP_LEN_CODER, ps);
            }
        } else {
            u32 d;
            if (!rc.bit(probs + IS_REP_G1 + state)) {
                d = rep1;
            } else {
                if (!rc.bit(probs + IS_REP_G2 + state)) {
                    d = rep2;
                } else {
                    d = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = d;
            state = state < LITERAL_STATES ? 8 : 11;
            len = decode_length(rc, probs + REP_LEN_CODER, ps);
        }

        // Copy the match; the rest of it stays pending when stop comes first.
        if (rep0 >= (SINGLE_CALL ? wp : filled) || rep0 >= dict_size) {
            ok = false;
            break;
        }
        u64 n = stop - wp;
        if (n > len)
            n = len;
        len -= u32(n);
        if (SINGLE_CALL) {
            u8* dst = base + wp;
            const u8* src = dst - rep0 - 1;
            const u64 room = stop - wp;
            wp += n;
            if (rep0 >= 7 && n <= 16 && room >= 16) {
                // Most matches are short: two whole words, whatever n is.
                // The bytes past the match lie before stop and are written
                // again before anything reads them (matches only read
                // behind the write position).
                store_le<u64>(dst, load_le<u64>(src));
                store_le<u64>(dst + 8, load_le<u64>(src + 8));
                continue;
            }
            if (rep0 >= 7) {
                for (; n >= 8; n -= 8, dst += 8, src += 8)
                    store_le<u64>(dst, load_le<u64>(src));
            }
            for (; n > 0; --n)
                *dst++ = *src++;
        } else {
            u64 src = rep0 < wp ? wp - rep0 - 1 : wp - rep0 - 1 + span;
            for (; n > 0; --n) {
                base[wp++] = base[src++];
                if (src == span)
                    src = 0;
            }
            if (filled < wp)
                filled = wp;
        }
    }

    if (ok)
        rc.normalise();
    r.range = rc.range;
    r.code = rc.code;
    r.feed_pos = u64(rc.in - r.feed);
    w.write_pos = wp;
    w.filled = SINGLE_CALL ? (filled > wp ? filled : wp) : filled;
    m.state = state;
    m.rep[0] = rep0;
    m.rep[1] = rep1;
    m.rep[2] = rep2;
    m.rep[3] = rep3;
    m.pending_len = len;
    return ok;
}

} // namespace

void range_decoder_reset(lzma2_decoder_state* s)
{
    s->rc.range = ~u32(0);
    s->rc.code = 0;
    s->rc.init_left = 5;
}

bool range_decoder_prime(lzma2_decoder_state* s, xz_io_buffer* io)
{
    while (s->rc.init_left > 0) {
        if (io->input_pos == io->input_len)
            return false;
        s->rc.code = (s->rc.code << 8) + io->input[io->input_pos++];
        --s->rc.init_left;
    }
    return true;
}

void lzma_model_reset(lzma2_decoder_state* s)
{
    lzma_model& m = s->model;
    m.state = 0;
    m.rep[0] = m.rep[1] = m.rep[2] = m.rep[3] = 0;
    m.pending_len = 0;
    for (u16& p : m.probs)
        p = PROB_INIT;
    range_decoder_reset(s);
}

bool lzma_decode_symbols(lzma2_decoder_state* s)
{
    return s->window.call_mode == XZ_SINGLE_CALL ? decode_symbols<true>(s) : decode_symbols<false>(s);
}

} // namespace boot
