// The LZMA2 chunk layer alone: the first byte is the dictionary property,
// the rest a chunk sequence, decoded in single-call mode.
#include "fuzz_support.h"

#include <vector>

// Resets the chunk decoder with the property, runs it once over the input, then checks the status,
// both buffer positions and the bytes behind the output limit.
extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)
{
    using namespace boot;
    if (size < 1)
        return 0;
    fuzz::fresh_heap();
    fuzz::guarded_copy input(data + 1, size - 1);
    constexpr fuzz::u64 OUTPUT_LEN = 1 << 20;
    static std::vector<fuzz::u8> out;
    // The vector is static, so each run must overwrite what the previous one decoded.
    out.assign(OUTPUT_LEN + 64, 0x5A);

    xz_decoder* d = xz_decoder_create(XZ_SINGLE_CALL, 0);
    fuzz::check(d != nullptr);
    // The remainder spans 0 to 40, and only 40 may be refused: a byte of 81 gives 40, 82 gives 0.
    xz_status s = lzma2_block_reset(d->chunk_decoder, data[0] % 41);
    if (s == XZ_CONTINUE) {
        xz_io_buffer io{input.data(), 0, size - 1, out.data(), 0, OUTPUT_LEN};
        s = lzma2_decode_chunks(d->chunk_decoder, &io);
        fuzz::check(s == XZ_END || s == XZ_CONTINUE || s == XZ_CORRUPT);
        fuzz::check(io.input_pos <= size - 1 && io.output_pos <= OUTPUT_LEN);
        // The decoder was told of OUTPUT_LEN bytes only, so a changed filler byte means it wrote
        // too far.
        for (fuzz::u64 i = OUTPUT_LEN; i < out.size(); ++i)
            fuzz::check(out[i] == 0x5A);
    } else {
        fuzz::check(s == XZ_UNSUPPORTED && data[0] % 41 == 40);
    }
    xz_decoder_release(d);
    return 0;
}
