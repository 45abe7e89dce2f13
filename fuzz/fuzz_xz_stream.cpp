// The whole single-call step: input against a guard page, output with
// canaries behind output_len, the status in the single-call set, positions
// restored on failure, and a second step giving the same result.
#include "fuzz_support.h"

#include <vector>

namespace {
constexpr fuzz::u64 OUTPUT_LEN = 1 << 20;
constexpr fuzz::u64 CANARY_LEN = 64;
constexpr fuzz::u8 CANARY = 0xA5;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)
{
    using namespace boot;
    fuzz::fresh_heap();
    fuzz::guarded_copy input(data, size);
    static std::vector<fuzz::u8> first, second;
    first.assign(OUTPUT_LEN + CANARY_LEN, CANARY);
    second.assign(OUTPUT_LEN + CANARY_LEN, CANARY);

    xz_decoder* d = xz_decoder_create(XZ_SINGLE_CALL, 0);
    fuzz::check(d != nullptr);
    xz_io_buffer io{input.data(), 0, size, first.data(), 0, OUTPUT_LEN};
    xz_status s = xz_decoder_step(d, &io);
    fuzz::check(s == XZ_END || s == XZ_NOT_XZ || s == XZ_UNSUPPORTED || s == XZ_CORRUPT || s == XZ_STALLED);
    if (s == XZ_END)
        fuzz::check(io.input_pos <= size && io.output_pos <= OUTPUT_LEN);
    else
        fuzz::check(io.input_pos == 0 && io.output_pos == 0);
    for (fuzz::u64 i = OUTPUT_LEN; i < first.size(); ++i)
        fuzz::check(first[i] == CANARY);

    xz_io_buffer again{input.data(), 0, size, second.data(), 0, OUTPUT_LEN};
    fuzz::check(xz_decoder_step(d, &again) == s);
    fuzz::check(again.input_pos == io.input_pos && again.output_pos == io.output_pos);
    if (s == XZ_END)
        fuzz::check(std::memcmp(first.data(), second.data(), io.output_pos) == 0);
    xz_decoder_release(d);
    fuzz::check(bump_alloc_count == 0);
    return 0;
}
