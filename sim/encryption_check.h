// Host stand-in for the assembly check of a new top-level table
// (verify_encryption_bit_64): the check itself switches CR3 and runs on the
// image's bytes in tests/encryption_bit; host tests of its callers only
// need to know that it ran, on which table, and to make it fail.
#pragma once

#include "arch/x86/types.h"

#include <vector>

namespace sim {

struct encryption_check_model {
    // A lying encryption bit: the armed check halts, as the real one does.
    bool encryption_bit_lies = false;
    int calls = 0;
    // Tables checked while the check was armed (mask and status nonzero).
    std::vector<boot::u64> checked_tables;
};

encryption_check_model& encryption_check();
void reset_encryption_check();

} // namespace sim
