/*
 * Puts the simulated machine and the guest's globals into a known state and turns the simulator's
 * logs into values a test can compare. A fixture clears the globals and maps the GHCB page first;
 * the case then scripts answers, runs guest code through terminates where it may halt, and reads
 * the requests back. The globals belong to the process, not to the machine, so they have to be
 * cleared for each fresh machine.
 */
#include "guest_support.h"

#include "decompressor/cpu_features.h"

namespace guest_testing {
namespace {

// Apart from PAGE, RECORD and BLOB, so that installing a table leaves the case's own boot page
// alone.
constexpr u64 TABLE_PAGE = 0x60000;
constexpr u64 TABLE_RECORD = 0x61000;
constexpr u64 TABLE_BLOB = 0x6E0000;

} // namespace

void clear_guest_globals()
{
    sev_status_bits = 0;
    memory_encryption_mask = 0;
    ghcb_protocol_level = 0;
    active_ghcb = nullptr;
    std::memset(&ghcb_storage_page, 0, sizeof ghcb_storage_page);
    std::memset(&cpuid_table_image, 0, sizeof cpuid_table_image);
    cpuid_max_standard = cpuid_max_hypervisor = cpuid_max_extended = 0;
    boot_cpu = {};
    cpu_features_ready = 0;
}

void guest_machine::prepare()
{
    clear_guest_globals();
    accesses_ = 0;
    sim::map_host_object(&ghcb_storage_page, sizeof ghcb_storage_page);
    sim::serve_cpuid_exits();
}

// The log keeps earlier terminations, so a new one is recognised by the count: a second call in
// the same test starts with before at 1 and expects 2.
std::optional<termination> guest_machine::terminates(const std::function<void()>& body)
{
    const auto before = sim::hv().terminations.size();
    const bool halted = sim::run_until_halt(body);
    const auto& t = sim::hv().terminations;
    if (t.size() == before) {
        EXPECT_FALSE(halted) << "halted without a termination request";
        return std::nullopt;
    }
    EXPECT_TRUE(halted);
    EXPECT_FALSE(t.back().through_ghcb) << "terminations here go through the MSR protocol";
    return termination{t.back().reason_set, t.back().reason_code};
}

void guest_machine::install_table_from(u64 table)
{
    sim::place_cc_blob(TABLE_BLOB, table, 0x1000);
    sim::chain_cc_blob_record(TABLE_PAGE, TABLE_RECORD, u32(TABLE_BLOB));
    EXPECT_TRUE(cc_blob_install(phys::ptr<boot_parameter_page>(TABLE_PAGE)));
}

std::vector<u64> guest_machine::msr_requests()
{
    std::vector<u64> r;
    for (const auto& e : sim::hv().msr_log)
        r.push_back(e.request);
    return r;
}

u64 guest_machine::hypervisor_cpuid_requests(u32 leaf)
{
    // The leaf sits in bits 63:32 and the register number in bits 31:30, which is ignored here.
    // One complete query therefore counts as 4.
    return std::count_if(sim::hv().msr_log.begin(), sim::hv().msr_log.end(), [&](const sim::msr_exchange& e) {
        return (e.request & 0xFFF) == 0x004 && u32(e.request >> 32) == leaf;
    });
}

void guest_machine::hypervisor_cpuid(u32 leaf, x86::cpuid_regs r)
{
    sim::hv().set_cpuid(leaf, r);
    sim::cpuid_exits().answers[{leaf, 0}] = r;
}

void guest_machine::hypervisor_cpuid(u32 leaf, u32 subleaf, x86::cpuid_regs r)
{
    // Full exits only, since an MSR-protocol request has no room for a sub-leaf.
    sim::cpuid_exits().answers[{leaf, subleaf}] = r;
}

void guest_machine::hypervisor_cpuid_wrong_code(u32 leaf)
{
    sim::hv().on_msr(0x004, [leaf](u64 request) {
        const u32 asked = u32(request >> 32);
        const auto r = sim::hv().cpuid_for(asked);
        // Indexed by bits 31:30 of the request: 0x0000000140000004 selects entry 1, EBX.
        const u32 values[4] = {r.eax, r.ebx, r.ecx, r.edx};
        // 0x006 is no response the protocol has for CPUID.
        return (asked == leaf ? 0x006 : 0x005) | u64(values[(request >> 30) & 3]) << 32;
    });
}

sim::cpuid_exit_inputs guest_machine::last_cpuid_exit()
{
    const auto& log = sim::cpuid_exits().log;
    EXPECT_FALSE(log.empty());
    return log.empty() ? sim::cpuid_exit_inputs{} : log.back();
}

void guest_machine::ghcb_ready()
{
    sim::cpu().msrs[0xC0010131] = 0x3;
    sev_status_bits = 0x3;
    ghcb_protocol_level = 2;
    std::memset(&ghcb_storage_page, 0, sizeof ghcb_storage_page);
    active_ghcb = &ghcb_storage_page;
}

vc_context* guest_machine::context()
{
    // Static, so the pointer stays valid after return; the next call resets the same object.
    static vc_context c;
    c = vc_context{};
    return &c;
}

void guest_machine::answer_cpuid_from_table_once_installed()
{
    sim::set_cpuid_hook([](u32 leaf, u32 subleaf, x86::cpuid_regs& a) {
        // An empty table means nothing is installed yet, and false hands the query to the scripted
        // leaves.
        if (cpuid_table_image.count == 0)
            return false;
        cpuid_record r{leaf, subleaf, 0, 0, 0, 0};
        EXPECT_EQ(cpuid_table_resolve(nullptr, nullptr, &r), 0);
        a = {r.eax, r.ebx, r.ecx, r.edx};
        return true;
    });
}

void guest_machine::count_physical_accesses()
{
    accesses_ = 0;
    sim::set_physical_access_hook([this](u64, u64) { ++accesses_; });
}

} // namespace guest_testing
