// The simulated hypervisor's CPUID through a full GHCB exit (exit code
// 0x72), beside the MSR-protocol answers that sim/hypervisor already gives
// (hv().set_cpuid). Installed on the hypervisor by serve_cpuid_exits; the
// exit's inputs are checked against the protocol (RAX the leaf, RCX the
// sub-leaf, both 32-bit values, and XCR0), and the answer can be made
// malicious per case.
#pragma once

#include "hypervisor.h"

#include <map>
#include <utility>
#include <vector>

namespace sim {

struct cpuid_exit_inputs {
    u64 rax, rcx, xcr0;
    bool operator==(const cpuid_exit_inputs&) const = default;
};

struct cpuid_exit_model {
    // Answers by (leaf, sub-leaf); a sub-leaf without its own answer gets
    // sub-leaf 0 of its leaf, a leaf without any the MSR-protocol answer.
    std::map<std::pair<u32, u32>, boot::x86::cpuid_regs> answers;
    std::vector<cpuid_exit_inputs> log;

    // ---- malice ----
    // Each answered register carries this in its upper half.
    u64 upper_half_garbage = 0;
    // Answered but not marked valid.
    std::vector<u64> unmarked_outputs;
    // SW_EXITINFO1 written back: 0 success, anything else an error.
    u64 status = 0;
};

cpuid_exit_model& cpuid_exits();
// Installs the exit handler on hv() (a reset hypervisor has none) and
// clears the model.
void serve_cpuid_exits();

} // namespace sim
