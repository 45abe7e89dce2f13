#include "guest_startup.h"

#include "arch/x86/halt.h"
#include "arch/x86/rmpadjust.h"
#include "guest/sev_startup.h"
#include "guest/sev_state.h"

namespace sim {

namespace {

// Failure codes of RMPADJUST in EAX (the published ones).
constexpr u32 RMPADJUST_PERMISSION_DENIED = 6; // not allowed at this VMPL

} // namespace

guest_start_model& guest_start()
{
    static guest_start_model model;
    return model;
}

void reset_guest_start() { guest_start() = guest_start_model{}; }

} // namespace sim

namespace boot::x86 {

u32 rmpadjust(u64 address, u64 page_size, u64 attributes)
{
    auto& g = sim::guest_start();
    g.rmpadjust_calls.push_back({address, page_size, attributes});
    const u64 target_vmpl = attributes & 0xFF;
    return g.vmpl == 0 && target_vmpl > 0 ? 0 : sim::RMPADJUST_PERMISSION_DENIED;
}

} // namespace boot::x86

// Stand-in for the assembly check: records the table, and halts as the
// real check does when the test says the encryption bit lies.
extern "C" boot::u64 verify_encryption_bit_64(boot::u64 top_table)
{
    auto& g = sim::guest_start();
    g.check_calls++;
    if (memory_encryption_mask == 0 || sev_status_bits == 0)
        return top_table;
    g.checked_tables.push_back(top_table);
    if (g.encryption_bit_lies)
        boot::halt_forever();
    return top_table;
}
