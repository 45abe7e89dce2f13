// The x86 conversion: one pass over the whole buffer and passes over
// pieces (lengths from the first bytes) must give the same bytes.
#include "fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)
{
    using namespace boot;
    if (size < 4)
        return 0;
    const fuzz::u8* pieces = data;
    data += 4;
    size -= 4;

    branch_filter_state whole{}, split{};
    branch_filter_reset(&whole, 0x04);
    branch_filter_reset(&split, 0x04);
    fuzz::guarded_copy a(data, size), b(data, size);

    fuzz::u64 pos = 0;
    branch_filter_apply(&whole, a.data(), &pos, size);
    fuzz::check(pos <= size && (size <= 4 ? pos == 0 : pos + 4 >= size));

    fuzz::u64 split_pos = 0, end = 0;
    for (int k = 0; end < size; k = (k + 1) % 4) {
        end += 1 + pieces[k] % 32;
        if (end > size)
            end = size;
        branch_filter_apply(&split, b.data(), &split_pos, end);
    }
    fuzz::check(split_pos == pos);
    fuzz::check(std::memcmp(a.data(), b.data(), pos) == 0);
    return 0;
}
