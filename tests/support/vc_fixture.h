// A machine for the #VC handlers: an SEV-ES guest whose GHCB page is
// prepared (shared and cleared), the simulated hypervisor answering the
// handlers' exits, the interrupted instruction in simulated memory, all of
// it reached through the simulated MMU: guest memory mapped encrypted, the
// GHCB page without the encryption bit.
#pragma once

#include "decompressor/sev_state.h"
#include "guest/ghcb.h"
#include "guest/insn_attr.h"
#include "guest/sev_cpuid.h"
#include "guest/vc_handler.h"
#include "sim/hypervisor.h"
#include "sim/hypervisor_vc.h"
#include "sim/machine.h"
#include "sim/mmu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vc_testing {

using namespace boot;

inline constexpr u32 MSR_SEV_STATUS = 0xC0010131;
inline constexpr u64 CODE = 0x00200000; // the interrupted instruction
inline constexpr u64 DATA = 0x00400000; // string I/O memory
inline constexpr u64 DATA_SIZE = 0x4000;
inline constexpr u64 FLAGS_DF = 1u << 10;
inline constexpr u64 ENCRYPTION_BIT = 1ull << 51;
inline constexpr u64 TABLES = 0x30000000; // the fixture's page tables
inline constexpr u64 TABLE_PAGES = 16;

// The machine itself, shared by the fixture below and the #VC fuzz target.
class vc_guest {
public:
    void start()
    {
        sim::reset();
        clear_globals();
        sim::map_host_object(&ghcb_storage_page, sizeof ghcb_storage_page);
        sim::cpu().msrs[MSR_SEV_STATUS] = 0x3;
        sev_status_bits = 0x3;
        ghcb_protocol_level = 2;
        // Prepared by an earlier #VC: shared, cleared, the decoder's tables
        // filled, active.
        attr_tables_install();
        active_ghcb = &ghcb_storage_page;
        sim::install_vc_exits();
        sim::map_region(CODE, 0x1000);
        sim::map_region(DATA, DATA_SIZE);
        memory_encryption_mask = ENCRYPTION_BIT;
        sim::set_encryption_mask(ENCRYPTION_BIT);
        tables.emplace(TABLES, TABLE_PAGES);
        sim::cpu().cr3 = tables->top();
        map_guest_memory(tables->top());
        tables->map(ghcb_address(), false);
        sim::enable_paging();
        frame = register_frame{};
        frame.rflags = 0x2;
    }
    void stop()
    {
        clear_globals();
        tables.reset();
        sim::reset();
    }
    static u64 ghcb_address() { return reinterpret_cast<u64>(&ghcb_storage_page); }
    // The interrupted code and the string I/O memory, private to the guest,
    // under the given top table.
    void map_guest_memory(u64 top)
    {
        tables->map(top, false, CODE, true);
        for (u64 page = DATA; page < DATA + DATA_SIZE; page += 0x1000)
            tables->map(top, false, page, true);
    }
    static void clear_globals()
    {
        sev_status_bits = 0;
        memory_encryption_mask = 0;
        ghcb_protocol_level = 0;
        active_ghcb = nullptr;
        vc_handler_nesting = 0;
        std::memset(&ghcb_storage_page, 0, sizeof ghcb_storage_page);
        std::memset(&cpuid_table_image, 0, sizeof cpuid_table_image);
        cpuid_max_standard = cpuid_max_hypervisor = cpuid_max_extended = 0;
    }

    // The interrupted instruction at CODE, then the #VC with exit_code.
    // True when the guest was terminated.
    bool vc(const std::vector<u8>& instruction, u64 exit_code)
    {
        place(instruction);
        return again(exit_code);
    }
    void place(const std::vector<u8>& instruction)
    {
        std::memcpy(sim::host(CODE, instruction.size()), instruction.data(), instruction.size());
        frame.rip = CODE;
    }
    // The same instruction raising its next #VC (REP string forms).
    bool again(u64 exit_code)
    {
        register_frame* f = &frame;
        return sim::run_until_halt([f, exit_code] { ghcb_vc_exception_handler(f, exit_code); });
    }

    static bool terminated_with_vc_failure()
    {
        auto& t = sim::hv().terminations;
        return t.size() == 1 && t[0] == sim::termination{0, 0, false, 0};
    }

    register_frame frame{};
    std::optional<sim::identity_pages> tables;
};

class vc_machine : public ::testing::Test, public vc_guest {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

} // namespace vc_testing
