// LZMA symbol decoding. The loop keeps the range decoder, the window
// position and the model's small state in locals; the record is written
// back once per call. The range decoder never tests for the end of its
// input: the chunk layer only lets it run with enough bytes in front.
// Speed comes mainly from three things, each explained where it is done:
// bits inside the trees are decoded without branches (cmov), each tree bit
// loads its children's probabilities ahead of its own outcome, and matches
// are copied in words.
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

    // Normalisation by selection instead of a branch: whether a byte is due
    // follows the coded data, which a branch predictor cannot guess. The
    // byte is read either way (the look-ahead keeps it inside the feed) but
    // only taken when due. The compiler turns a plain ?: back into a
    // branch, hence the cmovs; the carry of the compare (set when due)
    // advances the input pointer.
    __attribute__((always_inline)) void normalise()
    {
        const u32 shifted_range = range << 8;
        // The byte goes straight into the low byte that the shift cleared
        // (one instruction, where a load and an OR take two).
        u32 shifted_code = code;
        asm("shll $8, %k[shifted_code]\n\t"
            "movb (%[in]), %b[shifted_code]"
            : [shifted_code] "+q"(shifted_code)
            : [in] "r"(in), "m"(*in)
            : "cc");
        asm("cmpl %[top], %[range]\n\t"
            "cmovb %[shifted_range], %[range]\n\t"
            "cmovb %[shifted_code], %[code]\n\t"
            "adcq $0, %[in]"
            : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in)
            : [shifted_range] "r"(shifted_range), [shifted_code] "r"(shifted_code),
              [top] "i"(RANGE_TOP)
            : "cc");
    }

    // A bit whose value the caller branches on (the symbol kind, the
    // length choice): these are skewed enough for the predictor.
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

    // The 0-bit target, a memory operand of the bit's cmov: a register for
    // the constant costs a move per bit, and the matched literal's loop has
    // none to spare (GCC spilled values for it).
    static constexpr s32 prob_one = PROB_ONE;

    // A bit without a branch on its value, for the trees, whose bits a
    // predictor cannot guess. p is *prob, already loaded. Both outcomes
    // are computed and cmovs pick one; the same compare also picks, from
    // the two candidates the caller has loaded, the probability of the
    // next bit (if0 after a 0; next_p holds the one after a 1 on entry),
    // so that the next bit does not wait for a load behind this one (the
    // "pair preload"). The bit goes into the low end of sym, which moves
    // up by one (sym = 2 sym + bit): the trees' index.
    __attribute__((always_inline)) void bit_pick(u16* prob, u32 p, u32 if0, u32& next_p, u64& sym)
    {
        normalise();
        const u32 bound = (range >> PROB_BITS) * p;
        u32 new_range = range - bound;
        const u32 old_code = code;
        // One adaptation for both outcomes: p moves 1/32 of the way to its
        // target, p + ((target - p) >> 5) with an arithmetic shift, where
        // the target 2048 gives the 0-bit step and 31 the 1-bit step
        // p - (p >> 5) (31 makes the shift round the same way).
        s32 target = 31;
        // The subtraction's borrow is the compare: below, the bit is 0 and
        // the code goes back to its old value; sym takes 2 sym + 1 minus
        // the borrow (LEA leaves the flags alone).
        asm("subl %[bound], %[code]\n\t"
            "cmovb %[bound], %[new_range]\n\t"
            "cmovb %[old_code], %[code]\n\t"
            "cmovb %[if0], %[next_p]\n\t"
            "cmovb %[one], %[target]\n\t"
            "leaq 1(%[sym],%[sym]), %[sym]\n\t"
            "sbbq $0, %[sym]"
            : [new_range] "+r"(new_range), [code] "+&r"(code), [next_p] "+r"(next_p), [target] "+r"(target),
              [sym] "+r"(sym)
            : [bound] "r"(bound), [old_code] "r"(old_code), [if0] "r"(if0), [one] "m"(prob_one));
        range = new_range;
        *prob = u16(s32(p) + ((target - s32(p)) >> PROB_SHIFT));
    }

    // bit_pick for the matched literal: the same borrow also picks the
    // literal's offset (off0 after a 0; off holds the value after a 1 on
    // entry), so that the next bit's loads do not wait for the offset to
    // be derived from sym.
    __attribute__((always_inline)) void bit_pick_matched(u16* prob, u32 p, u32 if0, u32& next_p, u64& sym,
                                                          u64 off0, u64& off)
    {
        normalise();
        const u32 bound = (range >> PROB_BITS) * p;
        u32 new_range = range - bound;
        const u32 old_code = code;
        s32 target = 31; // as in bit_pick
        asm("subl %[bound], %[code]\n\t"
            "cmovb %[bound], %[new_range]\n\t"
            "cmovb %[old_code], %[code]\n\t"
            "cmovb %[if0], %[next_p]\n\t"
            "cmovb %[one], %[target]\n\t"
            "cmovb %[off0], %[off]\n\t"
            "leaq 1(%[sym],%[sym]), %[sym]\n\t"
            "sbbq $0, %[sym]"
            : [new_range] "+r"(new_range), [code] "+&r"(code), [next_p] "+r"(next_p), [target] "+r"(target),
              [sym] "+r"(sym), [off] "+r"(off)
            : [bound] "r"(bound), [old_code] "r"(old_code), [if0] "r"(if0), [one] "m"(prob_one), [off0] "r"(off0));
        range = new_range;
        *prob = u16(s32(p) + ((target - s32(p)) >> PROB_SHIFT));
    }

    __attribute__((always_inline)) void bit_select(u16* prob, u64& sym)
    {
        u32 unused = 0;
        bit_pick(prob, *prob, 0, unused, sym);
    }

    // A bit tree, unrolled (no loop branch), with the pair preload: while
    // a bit is decoded, both children's probabilities are loaded.
    template <u32 BITS> __attribute__((always_inline)) u32 tree(u16* probs)
    {
        u64 s = 1; // an address-sized index needs no widening per bit
        u32 p = probs[1];
#pragma GCC unroll 8
        for (u32 i = 0; i < BITS; ++i) {
            u32 next_p = 0;
            u32 if0 = 0;
            if (i + 1 < BITS) { // the last bit has no children to load
                if0 = probs[2 * s];
                next_p = probs[2 * s + 1];
            }
            bit_pick(probs + s, p, if0, next_p, s);
            p = next_p;
        }
        return u32(s) - (1u << BITS);
    }

    // The distance slots 4 to 13 have 1 to 5 reverse bits: a short loop.
    __attribute__((always_inline)) u32 reverse_tree(u16* probs, u32 bits, u32 value)
    {
        u64 s = 1;
        for (u32 i = 0; i < bits; ++i) {
            bit_select(probs + s, s);
            value += u32(s & 1) << i;
        }
        return value;
    }

    template <u32 BITS> __attribute__((always_inline)) u32 reverse_tree(u16* probs, u32 value)
    {
        u64 s = 1;
#pragma GCC unroll 4
        for (u32 i = 0; i < BITS; ++i) {
            bit_select(probs + s, s);
            value += u32(s & 1) << i;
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

__attribute__((always_inline)) inline u32 decode_length(range_regs& rc, u16* coder, u32 ps)
{
    if (!rc.bit(coder + LEN_CHOICE))
        return MATCH_LEN_MIN + rc.tree<3>(coder + LEN_LOW + ps * 8);
    if (!rc.bit(coder + LEN_CHOICE2))
        return MATCH_LEN_MIN + 8 + rc.tree<3>(coder + LEN_MID + ps * 8);
    return MATCH_LEN_MIN + 16 + rc.tree<8>(coder + LEN_HIGH);
}

__attribute__((always_inline)) inline u32 decode_distance(range_regs& rc, u16* probs, u32 len)
{
    u32 ls = (len < 5 ? len : 5) - MATCH_LEN_MIN;
    u32 slot = rc.tree<6>(probs + POS_SLOT + ls * 64);
    if (slot < 4)
        return slot;
    u32 n = (slot >> 1) - 1;
    u32 d = 2 + (slot & 1);
    if (slot < END_POS_SLOT) {
        d <<= n;
        return rc.reverse_tree(probs + POS_SPECIAL + d - slot - 1, n, d);
    }
    d = rc.direct(n - 4, d) << 4;
    return rc.reverse_tree<4>(probs + POS_ALIGN, d);
}

// Copies a match of n bytes from dist bytes back within the output, with
// room bytes free from dst on (room >= n >= 1). The fast path, taken while
// 16 bytes of slack remain before stop, copies whole 8-byte words: the
// bytes a word writes past the match lie in unwritten output and are
// written again before anything reads them (matches only read behind the
// write position). At the edge it copies the exact bytes.
__attribute__((always_inline)) inline void copy_match(u8* dst, u64 dist, u64 n, u64 room)
{
    if (room < n + 16) { // near stop: exact bytes
        for (const u8* src = dst - dist; n > 0; --n)
            *dst++ = *src++;
        return;
    }
    if (dist < 8) {
        // Short distance (a run): the bytes repeat every dist, so also
        // every period, the first multiple of dist of at least 8. Copy
        // byte by byte until a whole period lies behind, then words from
        // one period back, which never overlap what they write.
        // From a table: the division it stands for takes tens of cycles.
        constexpr u8 period_of[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        const u64 period = period_of[dist];
        u64 head = period - dist;
        if (head > n)
            head = n;
        const u8* const src = dst - dist;
        for (u64 i = 0; i < head; ++i)
            dst[i] = src[i];
        for (u64 i = head; i < n; i += 8)
            store_le<u64>(dst + i, load_le<u64>(dst + i - period));
        return;
    }
    // dist >= 8: a word never reads bytes it (or a later word) writes.
    // Two words cover most matches without a loop branch.
    store_le<u64>(dst, load_le<u64>(dst - dist));
    store_le<u64>(dst + 8, load_le<u64>(dst + 8 - dist));
    for (u64 i = 16; i < n; i += 8)
        store_le<u64>(dst + i, load_le<u64>(dst + i - dist));
}

// The byte d + 1 back from wp when that lies behind the window's start:
// only a multi-call window that has wrapped still holds it, at the far
// end, up to history_end (filled). None before anything was written.
__attribute__((noinline, cold)) u32 byte_before_start(const u8* base, u64 wp, u32 d, u64 history_end, u64 span)
{
    return d < history_end ? base[wp - d - 1 + span] : 0;
}

// Copies n bytes from dist bytes back, where the source starts behind the
// window's start (a wrapped multi-call window), byte by byte.
__attribute__((noinline, cold)) void copy_wrapped(u8* base, u64 wp, u64 dist, u64 n, u64 span)
{
    u64 src = wp - dist + span;
    for (; n > 0; --n) {
        base[wp++] = base[src++];
        if (src == span)
            src = 0;
    }
}

// The symbol loop, one for every call mode. Within one call the window
// never wraps (stop <= span), so wp only grows and the bytes behind it lie
// in one piece, the single-call output included. Only a multi-call window
// that has wrapped keeps older bytes ahead of wp, up to history_end; the
// rare accesses that reach them take the cold paths above.
bool decode_symbols(lzma2_decoder_state* s)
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
    const u64 history_end = w.filled; // single-call: write_pos
    u16* const probs = m.probs;
    const u32 pb_mask = m.pb_mask;
    // The literal context in one shift and mask: (((wp << 8) | prev) >>
    // (8 - lc)) keeps the top lc bits of prev and puts wp's low bits above
    // them; the mask keeps lp of those.
    const u32 context_shift = 8 - m.lc;
    const u32 context_mask = ((m.lp_mask + 1) << m.lc) - 1;
    u32 state = m.state;
    u32 rep0 = m.rep[0], rep1 = m.rep[1], rep2 = m.rep[2], rep3 = m.rep[3];
    u32 len = m.pending_len;
    bool ok = true;

    auto byte_at = [&](u32 d) -> u32 {
        return d < wp ? base[wp - d - 1] : byte_before_start(base, wp, d, history_end, span);
    };

    // The last byte written, kept in a register for the literal context
    // (reading it back from memory would wait for the store just made).
    u32 prev = byte_at(0);
    while (wp < stop && rc.in <= in_limit) {
        const u32 ps = u32(wp) & pb_mask;
        if (!rc.bit(probs + IS_MATCH + state * POS_STATES_MAX + ps)) {
            u16* coder =
                probs + LITERAL + LITERAL_CODER_SIZE * ((((u32(wp) << 8) | prev) >> context_shift) & context_mask);
            u64 sym;
            if (state < LITERAL_STATES) {
                sym = rc.tree<8>(coder);
                state = state < 4 ? 0 : state - 3;
            } else {
                // Matched literal: while the decoded bits agree with the
                // byte at rep0, that byte's bits select the probabilities
                // (off is 0x100 while they agree, 0 after). Unrolled, with
                // the pair preload: both possible next indices are known
                // before the bit is.
                u64 mb = u64(byte_at(rep0)) << 1; // address-sized, as in tree
                u64 off = 0x100;
                u32 p = coder[off + (mb & off) + 1];
                sym = 1;
#pragma GCC unroll 8
                for (u32 i = 0; i < 8; ++i) {
                    // The index is recomputed from off and sym rather than
                    // carried from bit to bit: one value fewer to keep
                    // across the bit, which spares GCC a spill per bit.
                    const u64 mbit = mb & off;
                    const u64 index = off + mbit + sym;
                    mb <<= 1;
                    const u64 off0 = off ^ mbit, off1 = mbit; // after a 0, after a 1 (mbit lies in off)
                    u32 next_p = 0, if0 = 0;
                    if (i < 7) {
                        if0 = coder[off0 + (mb & off0) + 2 * sym];
                        next_p = coder[off1 + (mb & off1) + 2 * sym + 1];
                    }
                    off = off1;
                    rc.bit_pick_matched(coder + index, p, if0, next_p, sym, off0, off);
                    p = next_p;
                }
                state = state < 10 ? state - 3 : state - 6;
            }
            prev = sym & 0xFF;
            base[wp++] = u8(prev);
            continue;
        }

        // One length decoder for both kinds of match keeps the loop's code
        // small; the short repeated match (one byte at rep0) has no length.
        const bool is_rep = rc.bit(probs + IS_REP + state);
        bool short_rep = false;
        if (!is_rep) {
            state = state < LITERAL_STATES ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
        } else if (!rc.bit(probs + IS_REP_G0 + state)) {
            short_rep = !rc.bit(probs + IS_REP0_LONG + state * POS_STATES_MAX + ps);
            state = state < LITERAL_STATES ? (short_rep ? 9 : 8) : 11;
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
        }
        if (short_rep) {
            len = 1;
        } else {
            len = decode_length(rc, probs + (is_rep ? REP_LEN_CODER : LEN_CODER), ps);
            if (!is_rep)
                rep0 = decode_distance(rc, probs, len);
        }

        // Copy the match; the rest of it stays pending when stop comes first.
        u64 n = stop - wp;
        if (n > len)
            n = len;
        if (rep0 >= wp || rep0 >= dict_size) {
            if (rep0 >= history_end || rep0 >= dict_size) {
                ok = false;
                break;
            }
            copy_wrapped(base, wp, rep0 + 1, n, span);
        } else {
            // Words may run past the match only over bytes nobody reads:
            // not while older bytes of a wrapped window lie ahead.
            copy_match(base + wp, rep0 + 1, n, wp < history_end ? n : stop - wp);
        }
        len -= u32(n);
        wp += n;
        prev = byte_at(0);
    }

    if (ok)
        rc.normalise();
    r.range = rc.range;
    r.code = rc.code;
    r.feed_pos = u64(rc.in - r.feed);
    w.write_pos = wp;
    w.filled = history_end > wp ? history_end : wp;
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
    return decode_symbols(s);
}

} // namespace boot
