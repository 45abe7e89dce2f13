// Guest start-up: whether the image runs as an SEV, SEV-ES or SEV-SNP guest,
// where the encryption bit lies, the GHCB protocol level, the SEV-SNP
// prerequisites, and the checks that new page tables carry the encryption
// bit right. The results live in sev_status_bits and memory_encryption_mask
// (decompressor/sev_state.h).
//
// Without an encrypted guest (no CPUID leaf 0x8000001F, or SEV not
// reported) every routine here returns at once and changes nothing
// (sev_guest_bringup only clears the page's cc_blob_location).
#pragma once

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"

extern "C" {

// 32-bit code, paging off (entry32). The encryption bit's position, or 0
// when the machine is not an SEV guest. An active guest whose position is
// below 32 halts here: the 32-bit road can put the bit only into the upper
// half of its entries, so callers only ever see 0 or 32 to 63.
boot::u32 encryption_bit_position();

// 32-bit code, paging off, the new tables in CR3 and EFER.LME set (entry32).
// Returns when the check passes or there is nothing to check; a wrong
// encryption bit halts without a message.
void verify_encryption_bit_32();

// Long mode. Checks a new top-level table before it is loaded; returns it.
// A wrong encryption bit halts without a message, stack pointer at
// 0xFFFFFFFFFFFFF000.
boot::u64 verify_encryption_bit_64(boot::u64 top_table);

// Written and read back by both checks (early data).
extern boot::u64 encryption_check_scratch;

// The SEV status MSR, or 0 when CPUID does not report SEV. Nothing cached.
boot::u64 sev_status_query();

// The SEV-SNP feature bits of a status that the image cannot run with; 0
// unless SEV-SNP is active.
boot::u64 sev_status_unknown_bits(boot::u64 status);

// Start-up proper, once per road: installs the SEV-SNP CPUID table, reads
// the status, negotiates the GHCB protocol, checks the SEV-SNP
// prerequisites and sets the encryption mask. page may be null.
void sev_guest_bringup(boot::boot_parameter_page* page);

// Called by identity_maps_setup with its new top-level table before it is
// loaded: maps the blob and the CPUID table under SEV-SNP, then checks the
// table's encryption bit. Returns verify_encryption_bit_64(top_table).
boot::u64 snp_identity_map_tables(boot::u64 top_table);
}

namespace boot::sev {

// Status bits the image can run with when SEV-SNP is active: 0, 1, 2, 8,
// 9, 14 and 17.
inline constexpr u64 known_status_bits = 0x24307;

} // namespace boot::sev
