// SEV-SNP page state: moving a page between private (assigned to the guest
// and validated by it) and shared with the hypervisor. Each move takes the
// hypervisor's page-state change and the guest's own PVALIDATE, in an order
// that never leaves a validated page in the hypervisor's hands. Used around
// every change of a page's encryption bit; the image moves only its GHCB
// page. Without SEV-SNP both return at once.
#pragma once

#include "arch/x86/types.h"

extern "C" {

// address: the page's 4 KiB-aligned (identity-mapped) address. Both return
// only on success; any failure ends the guest.
void snp_assign_page_private(boot::u64 address);
void snp_assign_page_shared(boot::u64 address);

} // extern "C"
