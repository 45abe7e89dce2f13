// The x86 primitives, executed.
#include "arch/x86/cpu.h"

namespace boot::x86 {

// Both inputs are loaded on every call because some leaves select their data by ECX; for the
// others the subleaf is ignored.
cpuid_regs cpuid(u32 leaf, u32 subleaf)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

u64 read_msr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // EDX holds the high half: hi = 1 and lo = 2 give 0x100000002. Without the cast, the shift by
    // 32 would be undefined on a u32.
    return (u64(hi) << 32) | lo;
}

void write_msr(u32 msr, u64 value)
{
    // The clobber keeps the compiler from moving memory accesses across the write, since an MSR
    // can change how memory is reached.
    asm volatile("wrmsr" ::"c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

u64 read_xcr(u32 index)
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (u64(hi) << 32) | lo;
}

#define CONTROL_REGISTER(n)                                                                        \
    u64 read_cr##n()                                                                               \
    {                                                                                              \
        u64 v;                                                                                     \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v));                                              \
        return v;                                                                                  \
    }
CONTROL_REGISTER(0)
CONTROL_REGISTER(2)
CONTROL_REGISTER(3)
CONTROL_REGISTER(4)
#undef CONTROL_REGISTER

void write_cr0(u64 v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

// LGDT reads the limit from bytes 0-1 and the base from bytes 2-9, hence the packed operand.
// Segment registers keep their cached descriptors until they are reloaded.
void load_gdt(const descriptor_pointer& gdtr) { asm volatile("lgdt %0" ::"m"(gdtr)); }
void load_idt(const descriptor_pointer& idtr) { asm volatile("lidt %0" ::"m"(idtr)); }

u8 in8(u16 port)
{
    u8 v;
    // "Nd" lets a constant port up to 255 be encoded in the instruction; any other goes through
    // DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u16 in16(u16 port)
{
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u32 in32(u16 port)
{
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void out8(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
void out16(u16 port, u16 v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
void out32(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }

void pause() { asm volatile("pause"); }
void halt() { asm volatile("hlt"); }
void disable_interrupts() { asm volatile("cli" ::: "memory"); }

bool rdrand64(u64& value)
{
    bool ok;
    // The carry flag becomes the result; when it is clear, value holds no random data, so callers
    // must test the result first.
    asm volatile("rdrand %0" : "=r"(value), "=@ccc"(ok));
    return ok;
}

u64 rdtsc()
{
    u32 lo, hi;
    // RDTSC does not serialise: earlier instructions may still be in flight when the counter is
    // read.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

u64 read_flags()
{
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return f;
}

void write_flags(u64 f) { asm volatile("pushq %0; popfq" ::"r"(f) : "memory", "cc"); }

fpu_probe_words fpu_probe()
{
    fpu_probe_words w{0xFFFF, 0xFFFF};
    // "+m" marks the preset words as read, so the compiler must store 0xFFFF before FNINIT; as
    // plain outputs the presets could be dropped.
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(w.status), "+m"(w.control));
    return w;
}

} // namespace boot::x86
