// The XZ decoder's call interface: one .xz stream (checks None and CRC32,
// filter chains LZMA2 or x86 + LZMA2) decoded by steps over caller-given
// input and output. The image uses single-call mode: one step decodes the
// whole stream straight into the output buffer.
//
// The decoder never prints and never halts; every failure is a status.
// All of its memory comes from the boot heap (decompressor/heap.h), taken
// at creation; crc32_table must be filled before the first step.
#pragma once

#include "arch/x86/types.h"

namespace boot {

enum xz_status : u32 {
    XZ_CONTINUE = 0,          // more input or output space needed (multi-call)
    XZ_END = 1,               // the stream was decoded and verified through its footer
    XZ_CHECK_UNSUPPORTED = 2, // reserved, never returned
    XZ_NO_MEMORY = 3,         // growing-window mode: no heap for the window
    XZ_OVER_LIMIT = 4,        // multi-call: dictionary above the creation limit
    XZ_NOT_XZ = 5,            // Header Magic Bytes differ
    XZ_UNSUPPORTED = 6,       // a header asks for more than this decoder does
    XZ_CORRUPT = 7,           // the data contradicts itself, or the input ended early
    XZ_STALLED = 8,           // no progress possible (output full / two empty steps)
};

enum xz_call_mode : u32 {
    XZ_SINGLE_CALL = 0,    // whole input and output in one step; the output is the window
    XZ_FIXED_WINDOW = 1,   // refused by xz_decoder_create: nothing supplies its window
    XZ_GROWING_WINDOW = 2, // multi-call, window taken from the boot heap per Block Header
};

// The caller's view of one step. The decoder reads only input[input_pos,
// input_len) and writes only output[output_pos, output_len).
struct xz_io_buffer {
    const u8* input;
    u64 input_pos;
    u64 input_len;
    u8* output;
    u64 output_pos;
    u64 output_len;
};

struct xz_decoder;

// Null for XZ_FIXED_WINDOW, for an unknown mode and when the heap runs out
// (nothing stays allocated then). dict_max bounds the dictionary in the
// multi-call mode and is ignored in single-call mode.
xz_decoder* xz_decoder_create(xz_call_mode mode, u32 dict_max);

// Single-call: decodes from the Stream Header every time; returns XZ_END,
// XZ_NOT_XZ, XZ_UNSUPPORTED, XZ_CORRUPT or XZ_STALLED, and on any failure
// puts input_pos and output_pos back where they were on entry.
// Multi-call: resumes where the last step stopped; XZ_END and every failure
// but XZ_STALLED are final and returned again by every later step.
xz_status xz_decoder_step(xz_decoder* decoder, xz_io_buffer* io);

// Gives the window (if any) and the three state records back to the heap.
void xz_decoder_release(xz_decoder* decoder);

// The standard reflected CRC-32 (polynomial 0xEDB88320) of the .xz format.
// The table lives in zero-initialised data; crc32_table_fill computes it.
extern u32 crc32_table[256];
void crc32_table_fill();
// CRC of count bytes continued from crc (0 for a fresh CRC).
u32 crc32_update(const u8* bytes, u64 count, u32 crc);

} // namespace boot
