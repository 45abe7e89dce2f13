// The instructions of the encrypted-guest channel: the GHCB MSR through which
// the guest and the hypervisor exchange messages, VMGEXIT, which hands control
// to the hypervisor, and the two reverse-map instructions of an SEV-SNP guest.
// One implementation executes them (image/sev_ops.cpp); the host simulation
// answers as a hypervisor and its reverse map would (sim/hypervisor.cpp).
#pragma once

#include "arch/x86/types.h"

namespace boot::x86 {

inline constexpr u32 MSR_GHCB = 0xC0010130;

u64 read_ghcb_msr();
void write_ghcb_msr(u64 value);

// Leaves to the hypervisor, which answers through the GHCB MSR or the GHCB
// page it names. Every memory access before it is performed before it.
void vmgexit();

// Page sizes of the reverse-map instructions (RCX).
inline constexpr u32 RMP_PAGE_4K = 0;
inline constexpr u32 RMP_PAGE_2M = 1;

struct pvalidate_status {
    u32 result;           // EAX: 0 when the instruction did its work
    bool state_unchanged; // carry: the page already had the requested state
};

// Validates (validate true) or rescinds the validation of the page at
// address, in the guest's view of the reverse map.
pvalidate_status pvalidate(u64 address, u32 page_size, bool validate);

// Sets the permissions of a lower-privileged level for the page at address;
// returns EAX (0 on success). Succeeds only at the most privileged level.
u32 rmpadjust(u64 address, u32 page_size, u64 attributes);

} // namespace boot::x86
