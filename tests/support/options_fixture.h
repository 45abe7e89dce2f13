// The stub's option state back at its entry values around each case.
#pragma once

#include "decompressor/stub_options.h"
#include "efi/command_line.h"
#include "efi/stub_console.h"

namespace efi_test {

inline void clear_stub_options()
{
    boot::opt_nokaslr = boot::opt_noinitrd = boot::opt_no_five_level = 0;
    boot::opt_nochunk = boot::opt_nosoftreserve = boot::opt_disable_early_pci_dma = 0;
    boot::stub_log_threshold = 7;
    boot::video_request = {};
    boot::load_option_warned_descriptor = boot::load_option_warned_workaround = 0;
}

struct stub_options_scope {
    stub_options_scope() { clear_stub_options(); }
    ~stub_options_scope() { clear_stub_options(); }
};

} // namespace efi_test
