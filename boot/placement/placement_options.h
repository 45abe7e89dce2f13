// The command-line options the randomised placement reads: "nokaslr",
// "memmap", "efi_fake_mem", "hugepagesz", "hugepages", "mem", and "--"
// ending the scan. Their effects land in the placement record.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// True when "nokaslr" asks for no randomisation at all.
bool placement_disabled_by_cmdline();
// Bytes of the command line at a physical address, up to CMDLINE_LENGTH_LIMIT.
u64 cmdline_length(u64 line);

// ---- the steps, for tests ---------------------------------------------------

// One value of "memmap" (is_fake_mem false) or "efi_fake_mem" (true); the
// value text is cut at its commas in place. A null value does nothing.
void parse_user_memory_map(bool is_fake_mem, char* value);
// The whole option scan over a command line at a physical address.
void scan_placement_options(u64 cmdline);

} // namespace boot
