// Attribute changes of single 4 KiB pages in the identity maps, with which
// the encrypted-guest support shares and unshares its GHCB page. Under
// SEV-SNP a page changes its validation state with its encryption bit.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// In the 4 KiB mapping of the page holding address (splitting its 2 MiB
// leaf first): entry |= set, then entry &= ~clear. 0, or -12 when no page
// is left for the split or the page lies in a 1 GiB leaf; nothing changed
// then.
int page_change_attributes(u64 address, u64 set, u64 clear);
int page_clear_encryption_bit(u64 address);
int page_set_encryption_bit(u64 address);
int page_clear_present(u64 address);

} // namespace boot
