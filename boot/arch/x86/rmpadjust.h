// RMPADJUST (F3 0F 01 FE), the SEV-SNP instruction that changes another
// VMPL's permissions on a page of the reverse map. The image uses it once,
// to learn whether it runs at VMPL 0. The host simulation answers from its
// model of the guest's privilege level.
#pragma once

#include "arch/x86/types.h"

namespace boot::x86 {

// RAX the page's address, RCX the page size (0: 4 KiB), RDX the target VMPL
// and permissions. Returns EAX: 0 on success.
u32 rmpadjust(u64 address, u64 page_size, u64 attributes);

} // namespace boot::x86
