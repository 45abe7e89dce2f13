// The encrypted-guest instructions, executed. The assembler may not know
// them, so they are emitted by their bytes.
#include "arch/x86/sev_ops.h"
#include "arch/x86/cpu.h"

namespace boot::x86 {

u64 read_ghcb_msr() { return read_msr(MSR_GHCB); }

void write_ghcb_msr(u64 value) { write_msr(MSR_GHCB, value); }

void vmgexit()
{
    // The hypervisor reads and writes the GHCB page behind the compiler's
    // back: the clobber keeps every store before and every load after.
    asm volatile(".byte 0xF3, 0x0F, 0x01, 0xD9" ::: "memory");
}

pvalidate_status pvalidate(u64 address, u32 page_size, bool validate)
{
    u64 rax = address;
    bool carry;
    asm volatile(".byte 0xF2, 0x0F, 0x01, 0xFF"
                 : "+a"(rax), "=@ccc"(carry)
                 : "c"(u64(page_size)), "d"(u64(validate))
                 : "memory");
    return {u32(rax), carry};
}

u32 rmpadjust(u64 address, u32 page_size, u64 attributes)
{
    u64 rax = address;
    asm volatile(".byte 0xF3, 0x0F, 0x01, 0xFE"
                 : "+a"(rax)
                 : "c"(u64(page_size)), "d"(attributes)
                 : "memory", "cc");
    return u32(rax);
}

} // namespace boot::x86
