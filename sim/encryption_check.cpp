/*
 * Counts each call of verify_encryption_bit_64 on the host and returns the table unchanged; only
 * with mask and status both nonzero is the table recorded and, if the case says so, the guest
 * halted.
 */
#include "encryption_check.h"

#include "arch/x86/halt.h"
#include "decompressor/sev_state.h"
#include "guest/sev_startup.h"

namespace sim {

encryption_check_model& encryption_check()
{
    static encryption_check_model model;
    return model;
}

void reset_encryption_check() { encryption_check() = encryption_check_model{}; }

} // namespace sim

extern "C" boot::u64 verify_encryption_bit_64(boot::u64 top_table)
{
    auto& c = sim::encryption_check();
    c.calls++;
    if (memory_encryption_mask == 0 || sev_status_bits == 0)
        return top_table;
    c.checked_tables.push_back(top_table);
    if (c.encryption_bit_lies)
        boot::halt_forever();
    return top_table;
}
