// A machine for guest start-up and CPUID: the simulated hypervisor fresh
// and serving CPUID exits, the image's GHCB page at its own address, every
// global of the encrypted-guest support at its load-time value, and the
// console that boot_fatal prints on.
#pragma once

#include "support/unpack_support.h"

#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/sev_state.h"
#include "guest/ghcb.h"
#include "guest/sev_cpuid.h"
#include "sim/encryption_check.h"
#include "sim/hypervisor.h"
#include "sim/hypervisor_cpuid.h"
#include "sim/snp_tables.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace guest_testing {

using namespace unpack_testing;

// Where the cases put what a firmware hands over (simulated physical
// memory), and the values they ask about.
inline constexpr u64 PAGE = 0x90000;   // boot parameter page
inline constexpr u64 RECORD = 0x91000; // its boot-data record of type 7
inline constexpr u64 BLOB = 0x7E0000;
inline constexpr u64 TABLE = 0x7F0000; // SEV-SNP CPUID table
inline constexpr u32 EXT_MAX = 0x80000000;
inline constexpr u32 ENC_LEAF = 0x8000001F;
inline constexpr u32 SEV_STATUS = 0xC0010131;
inline constexpr u64 SEV = 0x1, SEV_ES = 0x3, SEV_SNP = 0x7;

// (reason set, reason code) of a termination request.
using termination = std::pair<u32, u32>;

template <class T> void poke(u64 address, T value) { std::memcpy(sim::host(address, sizeof value), &value, sizeof value); }

void clear_guest_globals();

class guest_machine : public machine_test {
protected:
    void SetUp() override
    {
        machine_test::SetUp();
        prepare();
    }
    void TearDown() override
    {
        clear_guest_globals();
        machine_test::TearDown();
    }
    // A fresh machine inside one test (for tables of cases).
    void start_over()
    {
        start_machine();
        prepare();
    }
    static void reset_guest_state() { clear_guest_globals(); }

    // Runs body; the termination it ended in, if any. A halt without one
    // fails the test.
    static std::optional<termination> terminates(const std::function<void()>& body);

    // Installs a table through a blob on a page of its own.
    static void install_table_from(u64 table);

    // ---- the hypervisor ----------------------------------------------------
    static u64 hypervisor_requests() { return sim::hv().msr_log.size() + sim::hv().exit_log.size(); }
    static std::vector<u64> msr_requests();
    // MSR-protocol CPUID requests for the leaf.
    static u64 hypervisor_cpuid_requests(u32 leaf);
    // The hypervisor's answer for the leaf, in both protocols.
    static void hypervisor_cpuid(u32 leaf, x86::cpuid_regs r);
    // A full-exit answer for one sub-leaf.
    static void hypervisor_cpuid(u32 leaf, u32 subleaf, x86::cpuid_regs r);
    // MSR-protocol CPUID answers for the leaf carry the wrong response code.
    static void hypervisor_cpuid_wrong_code(u32 leaf);
    static void hypervisor_garbage_upper_halves(bool on)
    {
        sim::cpuid_exits().upper_half_garbage = on ? 0xDEADBEEF : 0;
    }
    static void hypervisor_cpuid_exit_result(u64 status) { sim::cpuid_exits().status = status; }
    static void hypervisor_cpuid_drop_valid(u64 field) { sim::cpuid_exits().unmarked_outputs.push_back(field); }
    static sim::cpuid_exit_inputs last_cpuid_exit();
    // The next SEV information / hypervisor features answers.
    static void hypervisor_sev_info(u64 response) { sim::hv().script_msr(0x002, response); }
    static void hypervisor_features(u64 response) { sim::hv().script_msr(0x080, response); }

    // ---- the GHCB page -----------------------------------------------------
    // A prepared page at the start of a #VC: zero, level 2 negotiated.
    static void ghcb_ready();
    static ghcb_page* ghcb() { return &ghcb_storage_page; }
    static vc_context* context();
    static u64 ghcb_page_address() { return reinterpret_cast<u64>(&ghcb_storage_page); }

    // ---- CPUID as the guest sees it ------------------------------------------
    // Once a table is installed, CPUID is answered from it (as the early #VC
    // handler does); before, by the scripted leaves.
    static void answer_cpuid_from_table_once_installed();

    // ---- physical memory ----------------------------------------------------
    void count_physical_accesses();
    int physical_accesses() const { return accesses_; }

private:
    void prepare();
    int accesses_ = 0;
};

} // namespace guest_testing

namespace sim {
inline void PrintTo(const cpuid_exit_inputs& e, std::ostream* os)
{
    *os << std::hex << "{rax " << e.rax << ", rcx " << e.rcx << ", xcr0 " << e.xcr0 << "}";
}
} // namespace sim
