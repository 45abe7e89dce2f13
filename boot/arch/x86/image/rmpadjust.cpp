#include "arch/x86/rmpadjust.h"

namespace boot::x86 {

u32 rmpadjust(u64 address, u64 page_size, u64 attributes)
{
    u64 rax = address;
    // Emitted as bytes: not every assembler knows the mnemonic.
    asm volatile(".byte 0xF3, 0x0F, 0x01, 0xFE" : "+a"(rax) : "c"(page_size), "d"(attributes) : "memory", "cc");
    return u32(rax);
}

} // namespace boot::x86
