/*
 * Defines the stub's option flags and answers whether soft reservation is honoured.
 */
#include "decompressor/stub_options.h"

namespace boot {

u8 opt_nokaslr;
u8 opt_noinitrd;
u8 opt_no_five_level;
u8 opt_nochunk;
u8 opt_nosoftreserve;
u8 opt_disable_early_pci_dma;

bool soft_reserve_honoured() { return !opt_nosoftreserve; }

} // namespace boot
