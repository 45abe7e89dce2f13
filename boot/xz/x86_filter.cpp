// x86 branch conversion, decoding direction. In single-call mode the chunk
// layer decodes the whole block into the output (its matches read the
// unconverted bytes) and one pass converts it in place and feeds the check;
// the multi-call run keeps the last unconverted bytes in `hold` until the
// bytes behind them have arrived.
#include "decompressor/string.h"
#include "xz/x86_filter.h"

namespace boot {
namespace {

// Indexed by a 3-bit mask of unconverted E8/E9 bytes 1 to 3 positions back.
constexpr u8 x86_mask_allowed[8] = {1, 1, 1, 0, 1, 0, 0, 0};
constexpr u8 x86_mask_bit[8] = {0, 1, 2, 2, 3, 3, 3, 3};

inline bool is_operand_top_byte(u32 b) { return b == 0x00 || b == 0xFF; }

// The single-call pass converts the block this much at a time and takes
// each slice into the CRC while it is still in the cache (the block is far
// larger than any cache).
constexpr u64 CHECK_SLICE = 128 * 1024;

constexpr u64 BYTES_01 = 0x0101010101010101;

// The first i' >= i below limit with buf[i'] E8 or E9, or limit; i itself
// when it is already at or past limit. Word at a time: a byte is a
// candidate when (byte AND FE) XOR E8 is zero, and the classic zero-byte
// test marks the lowest such byte exactly (its false marks only lie above
// a true one).
inline u64 next_branch_opcode(const u8* buf, u64 i, u64 limit)
{
    for (; i + 8 <= limit; i += 8) {
        const u64 y = (load_le<u64>(buf + i) & (BYTES_01 * 0xFE)) ^ (BYTES_01 * 0xE8);
        const u64 zero = (y - BYTES_01) & ~y & (BYTES_01 * 0x80);
        if (zero != 0)
            return i + u64(__builtin_ctzll(zero)) / 8;
    }
    for (; i < limit; ++i)
        if ((buf[i] & 0xFE) == 0xE8)
            return i;
    return i;
}

} // namespace

xz_status branch_filter_reset(branch_filter_state* f, u8 id)
{
    if (id != X86_FILTER_ID)
        return XZ_UNSUPPORTED;
    f->filter_id = X86_FILTER_ID;
    f->inner_status = XZ_CONTINUE;
    f->block_offset = 0;
    f->x86_mask = 0;
    f->ready = 0;
    f->held = 0;
    return XZ_CONTINUE;
}

u64 x86_branch_convert(branch_filter_state* f, u8* buf, u64 size)
{
    if (size <= 4)
        return 0;
    const u64 limit = size - 4;
    u64 prev = ~u64(0); // as if one byte before the buffer
    u32 mask = f->x86_mask;
    u64 i = 0;
    for (; (i = next_branch_opcode(buf, i, limit)) < limit; ++i) {
        u64 d = i - prev;
        if (d > 3) {
            mask = 0;
        } else {
            mask = (mask << (d - 1)) & 7;
            if (mask != 0) {
                u32 b = buf[i + 4 - x86_mask_bit[mask]];
                if (!x86_mask_allowed[mask] || is_operand_top_byte(b)) {
                    prev = i;
                    mask = (mask << 1) | 1;
                    continue;
                }
            }
        }
        prev = i;

        if (!is_operand_top_byte(buf[i + 4])) {
            mask = (mask << 1) | 1;
            continue;
        }
        u32 src = load_le<u32>(buf + i + 1);
        u32 dest;
        for (;;) {
            dest = src - (f->block_offset + u32(i) + 5);
            if (mask == 0)
                break;
            u32 j = x86_mask_bit[mask] * 8u;
            if (!is_operand_top_byte((dest >> (24 - j)) & 0xFF))
                break;
            src = dest ^ ((1u << (32 - j)) - 1);
        }
        // Bit 24 of the displacement is copied into bits 25-31.
        dest = (dest & 0x01FFFFFF) | (0 - (dest & 0x01000000));
        store_le<u32>(buf + i + 1, dest);
        i += 4;
    }
    u64 d = i - prev;
    f->x86_mask = d > 3 ? 0 : mask << (d - 1);
    return i;
}

void branch_filter_apply(branch_filter_state* f, u8* buffer, u64* pos, u64 end)
{
    u64 n = x86_branch_convert(f, buffer + *pos, end - *pos);
    *pos += n;
    f->block_offset += u32(n);
}

void branch_filter_drain(branch_filter_state* f, xz_io_buffer* io)
{
    u64 n = min_u64(f->ready, io->output_len - io->output_pos);
    memcpy(io->output + io->output_pos, f->hold, n);
    io->output_pos += n;
    f->ready -= n;
    f->held -= n;
    mem_move(f->hold, f->hold + n, f->held);
}

namespace {

xz_status run_multi_call(branch_filter_state* f, lzma2_decoder_state* chunks, xz_io_buffer* io)
{
    if (f->ready > 0) {
        branch_filter_drain(f, io);
        if (f->ready > 0)
            return XZ_CONTINUE;
        if (f->inner_status == XZ_END)
            return XZ_END;
    }

    if (f->held < io->output_len - io->output_pos || f->held == 0) {
        u64 start = io->output_pos;
        memcpy(io->output + io->output_pos, f->hold, f->held);
        io->output_pos += f->held;
        f->inner_status = lzma2_decode_chunks(chunks, io);
        if (f->inner_status != XZ_CONTINUE && f->inner_status != XZ_END)
            return f->inner_status;
        branch_filter_apply(f, io->output, &start, io->output_pos);
        if (f->inner_status == XZ_END)
            return XZ_END;
        f->held = io->output_pos - start;
        io->output_pos = start;
        memcpy(f->hold, io->output + start, f->held);
        if (io->output_pos + f->held < io->output_len)
            return XZ_CONTINUE;
    }

    if (io->output_pos < io->output_len) {
        f->saved_output = io->output;
        f->saved_output_pos = io->output_pos;
        f->saved_output_len = io->output_len;
        io->output = f->hold;
        io->output_pos = f->held;
        io->output_len = BRANCH_HOLD_SIZE;
        f->inner_status = lzma2_decode_chunks(chunks, io);
        f->held = io->output_pos;
        io->output = f->saved_output;
        io->output_pos = f->saved_output_pos;
        io->output_len = f->saved_output_len;
        if (f->inner_status != XZ_CONTINUE && f->inner_status != XZ_END)
            return f->inner_status;
        branch_filter_apply(f, f->hold, &f->ready, f->held);
        if (f->inner_status == XZ_END)
            f->ready = f->held; // the unconverted tail is final
        branch_filter_drain(f, io);
        if (f->ready > 0)
            return XZ_CONTINUE;
    }
    return f->inner_status;
}

// Converts the whole block [start, end) in slices and takes each slice
// into *crc (when there is one) once the next one is converted: the
// conversion of a slice stops up to four bytes short of its end, and only
// the next one finishes those. Whole slices give the check one length, a
// power of two, whose lanes it joins without computing a carry; two slices
// fit the cache. The unconverted tail of at most four bytes is final as it
// stands.
void convert_and_check(branch_filter_state* f, u8* out, u64 start, u64 end, u32* crc)
{
    u64 pos = start, checked = start;
    for (u64 slice = start; slice < end;) {
        const u64 slice_end = min_u64(end, slice + CHECK_SLICE);
        branch_filter_apply(f, out, &pos, slice_end);
        if (crc && checked < slice) {
            *crc = crc32_update(out + checked, slice - checked, *crc);
            checked = slice;
        }
        slice = slice_end;
    }
    if (crc)
        *crc = crc32_update(out + checked, end - checked, *crc);
}

} // namespace

xz_status branch_filter_run(branch_filter_state* f, lzma2_decoder_state* chunks, xz_io_buffer* io, u32* crc)
{
    const u64 start = io->output_pos;
    if (!f->one_shot) {
        const xz_status s = run_multi_call(f, chunks, io);
        if (crc)
            *crc = crc32_update(io->output + start, io->output_pos - start, *crc);
        return s;
    }
    f->inner_status = lzma2_decode_chunks(chunks, io);
    if (f->inner_status != XZ_END)
        return f->inner_status;
    convert_and_check(f, io->output, start, io->output_pos, crc);
    return XZ_END;
}

} // namespace boot
