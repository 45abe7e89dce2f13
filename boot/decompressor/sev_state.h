// What the image knows about running as an encrypted guest. Written at
// start-up only (the 32-bit entry sets bit 0 of the status when it finds an
// encryption bit; guest start-up writes both), read everywhere after.
#pragma once

#include "arch/x86/types.h"

extern "C" {
// The SEV status MSR as read at start-up: bit 0 SEV, bit 1 SEV-ES, bit 2
// SEV-SNP, higher bits the SEV-SNP features the hypervisor enabled.
extern boot::u64 sev_status_bits;
// The page-table encryption bit (1 << C-bit position); 0 without SEV.
extern boot::u64 memory_encryption_mask;
}

namespace boot::sev {

inline constexpr u64 status_sev = 1u << 0;
inline constexpr u64 status_sev_es = 1u << 1;
inline constexpr u64 status_sev_snp = 1u << 2;

} // namespace boot::sev
