// Host side of what guest start-up needs beyond the machine and the
// hypervisor: the privilege level that RMPADJUST reveals, and a stand-in for
// the assembly check of a new top-level table (the check itself runs on the
// image's bytes in tests/encryption_bit).
#pragma once

#include "arch/x86/types.h"

#include <vector>

namespace sim {

using boot::u32;
using boot::u64;

struct rmpadjust_call {
    u64 address, page_size, attributes;
    bool operator==(const rmpadjust_call&) const = default;
};

struct guest_start_model {
    // RMPADJUST on a VMPL of lower privilege succeeds only at VMPL 0.
    int vmpl = 0;
    std::vector<rmpadjust_call> rmpadjust_calls;

    // verify_encryption_bit_64: every table checked while the check was
    // armed (mask and status nonzero); a lying encryption bit halts.
    bool encryption_bit_lies = false;
    std::vector<u64> checked_tables;
    int check_calls = 0;
};

// Back to VMPL 0, nothing recorded.
void reset_guest_start();
guest_start_model& guest_start();

} // namespace sim
