// The EFI fuzz targets run each input on the test stack, where the 32-bit
// firmware model tells the stub's locals from simulated memory by the low
// halves of their addresses.
#pragma once

#include <cstddef>

#include "fuzz_support.h"
#include "sim/test_stack.h"

namespace fuzz {

inline int run_on_test_stack(int (*one_input)(const u8*, size_t), const u8* data, size_t size)
{
    struct input {
        int (*one_input)(const u8*, size_t);
        const u8* data;
        size_t size;
    } in{one_input, data, size};
    int result = sim::run_on_test_stack(
        [](void* p) {
            auto* i = static_cast<input*>(p);
            return i->one_input(i->data, i->size);
        },
        &in);
    check(result == 0);
    return 0;
}

} // namespace fuzz

// The libFuzzer entry of an EFI target: every input but the empty one,
// handed to one_input on the test stack.
#define EFI_FUZZ_ENTRY(one_input)                                                \
    extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)     \
    {                                                                            \
        return size < 1 ? 0 : fuzz::run_on_test_stack(one_input, data, size);    \
    }
