// A machine for the hypervisor channel: the simulated hypervisor fresh, the
// image's GHCB page reachable at its own address, every guest global back at
// its load-time value.
#pragma once

#include "decompressor/cpu_features.h"
#include "decompressor/sev_state.h"
#include "guest/ghcb.h"
#include "sim/hypervisor.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace guest_testing {

using namespace boot;

inline constexpr u32 MSR_SEV_STATUS = 0xC0010131;
inline constexpr u64 STATUS_SEV_ES = 0x3;
inline constexpr u64 STATUS_SEV_SNP = 0x7;

inline void clear_guest_globals()
{
    sev_status_bits = 0;
    memory_encryption_mask = 0;
    ghcb_protocol_level = 0;
    active_ghcb = nullptr;
    std::memset(&ghcb_storage_page, 0, sizeof ghcb_storage_page);
    boot_cpu = {};
    cpu_features_ready = 0;
}

class guest_machine : public ::testing::Test {
protected:
    void SetUp() override { start_machine(); }

    void TearDown() override
    {
        clear_guest_globals();
        sim::reset();
    }

    void start_machine()
    {
        sim::reset();
        clear_guest_globals();
        sim::map_host_object(&ghcb_storage_page, sizeof ghcb_storage_page);
    }

    // The processor reports status and the image has cached it.
    static void run_as_guest(u64 status)
    {
        sim::cpu().msrs[MSR_SEV_STATUS] = status;
        sev_status_bits = status;
    }

    // CPUID 0x8000001F EBX bit 31 on or off (read once by feature detection).
    static void report_coherent_encryption(bool present)
    {
        sim::set_cpuid(0x80000000, 0, {0x8000001F, 0, 0, 0});
        sim::set_cpuid(0x8000001F, 0, {0xF, (present ? 1u << 31 : 0u) | 51, 0, 0});
    }

    static u64 ghcb_address() { return reinterpret_cast<u64>(&ghcb_storage_page); }
    static u8* ghcb_bytes() { return reinterpret_cast<u8*>(&ghcb_storage_page); }
};

} // namespace guest_testing

namespace sim {
inline void PrintTo(const msr_exchange& e, std::ostream* os)
{
    char text[64];
    std::snprintf(text, sizeof text, "{%#llx -> %#llx}", (unsigned long long)e.request, (unsigned long long)e.response);
    *os << text;
}
inline void PrintTo(const termination& t, std::ostream* os)
{
    *os << "(" << t.reason_set << ", " << t.reason_code << (t.through_ghcb ? ", GHCB" : ", MSR") << ", " << t.detail
        << ")";
}
} // namespace sim
