// Single-call against growing-window decoding of the same stream, the
// window-mode input and output chopped into fuzzer-chosen pieces: when
// either ends with XZ_END, both do, with the same bytes.
#include "fuzz_support.h"

#include <vector>

namespace {
// Both modes get the same output limit, so a stream too long for one does not fit the other
// either.
constexpr fuzz::u64 OUTPUT_LEN = 1 << 19;
constexpr boot::u32 DICT_MAX = 16 * 1024;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)
{
    using namespace boot;
    if (size < 4)
        return 0;
    // The first two bytes size the input pieces, the last two the output pieces; the stream itself
    // starts after them.
    const fuzz::u8 chop[4] = {data[0], data[1], data[2], data[3]};
    data += 4;
    size -= 4;
    static std::vector<fuzz::u8> single_out, window_out;
    single_out.assign(OUTPUT_LEN, 0);
    window_out.assign(OUTPUT_LEN, 0);
    fuzz::guarded_copy input(data, size);

    fuzz::fresh_heap();
    xz_decoder* d = xz_decoder_create(XZ_SINGLE_CALL, 0);
    xz_io_buffer one{input.data(), 0, size, single_out.data(), 0, OUTPUT_LEN};
    xz_status single = xz_decoder_step(d, &one);
    xz_decoder_release(d);

    d = xz_decoder_create(XZ_GROWING_WINDOW, DICT_MAX);
    fuzz::check(d != nullptr);
    xz_io_buffer io{input.data(), 0, 0, window_out.data(), 0, 0};
    xz_status window = XZ_CONTINUE;
    // The step limit ends a run that keeps returning XZ_CONTINUE without progress; window then
    // still holds XZ_CONTINUE, which fails the check below if single-call decoding succeeded.
    for (unsigned step = 0; window == XZ_CONTINUE && step < 4 * (size + OUTPUT_LEN) + 8; ++step) {
        // Low seven bits give the length, the top bit scales it: 0x03 gives 4 bytes, 0x83 gives 1
        // + 3 * 64 = 193. The added 1 keeps a piece from being empty.
        fuzz::u64 in_piece = 1 + (chop[step % 2] & 0x7F) * (chop[step % 2] & 0x80 ? 64 : 1);
        fuzz::u64 out_piece = 1 + (chop[2 + step % 2] & 0x7F) * (chop[2 + step % 2] & 0x80 ? 512 : 1);
        io.input_len = io.input_pos + in_piece < size ? io.input_pos + in_piece : size;
        io.output_len = io.output_pos + out_piece < OUTPUT_LEN ? io.output_pos + out_piece : OUTPUT_LEN;
        window = xz_decoder_step(d, &io);
        fuzz::check(io.input_pos <= io.input_len && io.output_pos <= io.output_len);
    }
    xz_decoder_release(d);
    fuzz::check(bump_alloc_count == 0);

    // These two results concern the window decoder's memory, not the stream, so single-call
    // success does not oblige it to finish.
    const bool window_cannot = window == XZ_OVER_LIMIT || window == XZ_NO_MEMORY;
    if (single == XZ_END && !window_cannot) {
        fuzz::check(window == XZ_END);
    }
    if (window == XZ_END) {
        // The converse has no exemption.
        fuzz::check(single == XZ_END);
        fuzz::check(io.input_pos == one.input_pos && io.output_pos == one.output_pos);
        fuzz::check(std::memcmp(single_out.data(), window_out.data(), io.output_pos) == 0);
    }
    return 0;
}
