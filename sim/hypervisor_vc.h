// The full exits of the #VC handlers, answered by the simulated hypervisor
// (sim/hypervisor.h) as a hypervisor would: CPUID (0x72) through
// sim/hypervisor_cpuid.h, RDTSC (0x6E) and RDTSCP (0x87) from a counter,
// port I/O (0x7B) on the simulated port bus (sim/machine.h), string forms
// through the GHCB shared buffer. Written from the published exit formats:
// offsets, bits and codes here are literals.
//
// Each exit declares the inputs it needs, so the hypervisor's protocol and
// leak checks run on every exit. Malice is switched on per case through
// the fields of vc_exits: wrong status words (hypervisor error, injected
// events), garbage in the upper halves of answered registers, missing
// valid bits.
#pragma once

#include "hypervisor.h"
#include "hypervisor_cpuid.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace sim {

struct vc_exits {
    u64 tsc = 0x0000001234567890;
    u32 tsc_aux = 0x5;

    // ---- malice -----------------------------------------------------------
    // ORed into bits 63:32 of the answered registers (CPUID has its own,
    // cpuid_exits().upper_half_garbage).
    u64 garbage_upper_half = 0;
    // Garbage above the data size of an IN answer (bits 31:8 or 31:16 too).
    bool garbage_above_data = false;
    // For every exit, CPUID too: the status written back instead of success
    // (SW_EXITINFO1, SW_EXITINFO2): 1 and an event to inject, or any other
    // value for an error; answered registers (GHCB offsets) whose valid bit
    // is cleared.
    std::optional<std::pair<u64, u64>> status;
    std::set<u64> drop_valid;

    // ---- what the guest sent ------------------------------------------------
    struct io_exit {
        u64 exit_info_1, exit_info_2;
        u64 rax;                   // the RAX input (non-string forms)
        std::vector<u8> sent;      // OUTS: the shared buffer's first bytes
        bool operator==(const io_exit&) const = default;
    };
    std::vector<io_exit> io;
};

vc_exits& vc();

// Registers the four exits with hv() and resets vc() and cpuid_exits().
// Call after sim::reset().
void install_vc_exits();

} // namespace sim
