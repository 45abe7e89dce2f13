// The EFI stub's option flags: one byte each in the zero-initialised data,
// 0 clear, 1 set. Only the stub's option parser sets them; every EFI entry
// and the moved image of the other roads clear that data, so on the legacy
// and direct roads every flag stays clear.
#pragma once

#include "arch/x86/types.h"

namespace boot {

extern u8 opt_nokaslr;               // "nokaslr": no randomised placement under firmware
extern u8 opt_noinitrd;              // "noinitrd": no initial RAM disk is loaded
extern u8 opt_no_five_level;         // "no5lvl": the kernel gets 4-level paging
extern u8 opt_nochunk;               // "efi=nochunk": files read in one piece
extern u8 opt_nosoftreserve;         // "efi=nosoftreserve": specific-purpose memory is ordinary memory
extern u8 opt_disable_early_pci_dma; // "efi=disable_early_pci_dma": bus mastering stopped before the exit

// Whether memory the firmware marks specific-purpose (attribute bit 18) is
// kept out: true unless "efi=nosoftreserve" was given.
bool soft_reserve_honoured();

} // namespace boot
