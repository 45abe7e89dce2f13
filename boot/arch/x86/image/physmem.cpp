// Identity maps: a physical address is the pointer.
#include "arch/x86/physmem.h"

namespace boot::phys {

void* map(u64 address, u64) { return reinterpret_cast<void*>(address); }

u64 address_of(const void* p) { return reinterpret_cast<u64>(p); }

} // namespace boot::phys
