// The LZ window. In single-call mode it is the output buffer itself, so
// flushing only advances output_pos; in the multi-call modes it is a
// circular buffer of dict_size bytes copied out as it fills.
#include "decompressor/string.h"
#include "xz/lzma.h"

namespace boot {

void lz_window_reset(lz_window* w, const xz_io_buffer* io)
{
    if (w->call_mode == XZ_SINGLE_CALL) {
        w->base = io->output + io->output_pos;
        w->span = io->output_len - io->output_pos;
    }
    w->flushed = 0;
    w->write_pos = 0;
    w->stop = 0;
    w->filled = 0;
}

void lz_window_set_stop(lz_window* w, u64 wanted)
{
    w->stop = w->span - w->write_pos <= wanted ? w->span : w->write_pos + wanted;
}

u64 lz_window_flush(lz_window* w, xz_io_buffer* io)
{
    u64 n = w->write_pos - w->flushed;
    if (w->call_mode != XZ_SINGLE_CALL) {
        memcpy(io->output + io->output_pos, w->base + w->flushed, n);
        if (w->write_pos == w->span)
            w->write_pos = 0;
    }
    w->flushed = w->write_pos;
    io->output_pos += n;
    return n;
}

void lz_window_copy_raw(lz_window* w, xz_io_buffer* io, u32* left)
{
    while (*left > 0 && io->input_pos < io->input_len && io->output_pos < io->output_len) {
        u64 n = io->input_len - io->input_pos;
        if (n > io->output_len - io->output_pos)
            n = io->output_len - io->output_pos;
        if (n > w->span - w->write_pos)
            n = w->span - w->write_pos;
        if (n > *left)
            n = *left;
        *left -= u32(n);
        const u8* src = io->input + io->input_pos;
        memcpy(w->base + w->write_pos, src, n);
        w->write_pos += n;
        if (w->filled < w->write_pos)
            w->filled = w->write_pos;
        if (w->call_mode != XZ_SINGLE_CALL) {
            if (w->write_pos == w->span)
                w->write_pos = 0;
            memcpy(io->output + io->output_pos, src, n);
        }
        w->flushed = w->write_pos;
        io->output_pos += n;
        io->input_pos += n;
    }
}

bool lz_window_repeat(lz_window* w, u32* len, u32 distance)
{
    if (distance >= w->filled || distance >= w->dict_size)
        return false;
    u64 n = w->stop - w->write_pos;
    if (n > *len)
        n = *len;
    *len -= u32(n);
    u64 src = w->write_pos - distance - 1;
    if (distance >= w->write_pos)
        src += w->span;
    // Byte by byte: an overlapping copy (distance below n) repeats the
    // last distance + 1 bytes, as LZ77 requires.
    u8* base = w->base;
    for (; n > 0; --n) {
        base[w->write_pos++] = base[src++];
        if (src == w->span)
            src = 0;
    }
    if (w->filled < w->write_pos)
        w->filled = w->write_pos;
    return true;
}

} // namespace boot
