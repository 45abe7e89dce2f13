// The machine seams of the setup program in real mode: segment-relative
// memory through FS, the segment registers, and the x86 primitives the
// setup program uses (compiled as 16-bit code with 32-bit operands).
#include "arch/x86/cpu.h"
#include "arch/x86/halt.h"
#include "setup/rm_machine.h"

namespace boot {

namespace {
// FS keeps this segment afterwards. The accessors below therefore load it anew on each call, and
// rm_segments reports whatever the last access left there.
inline void load_fs(u16 segment) { asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory"); }
} // namespace

// The offset is widened to 32 bits so that the address may sit in any general register; 16-bit
// addressing allows just a few. The "q" constraint is needed because outside 64-bit mode only EAX
// to EDX have a low-byte name.
u8 rm_seg_read8(u16 segment, u16 offset)
{
    u8 v;
    load_fs(segment);
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(u32(offset)) : "memory");
    return v;
}

u16 rm_seg_read16(u16 segment, u16 offset)
{
    u16 v;
    load_fs(segment);
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(u32(offset)) : "memory");
    return v;
}

u32 rm_seg_read32(u16 segment, u16 offset)
{
    u32 v;
    load_fs(segment);
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(u32(offset)) : "memory");
    return v;
}

void rm_seg_write8(u16 segment, u16 offset, u8 value)
{
    load_fs(segment);
    asm volatile("movb %0, %%fs:(%1)" : : "q"(value), "r"(u32(offset)) : "memory");
}

void rm_seg_write16(u16 segment, u16 offset, u16 value)
{
    load_fs(segment);
    asm volatile("movw %0, %%fs:(%1)" : : "r"(value), "r"(u32(offset)) : "memory");
}

void rm_seg_write32(u16 segment, u16 offset, u32 value)
{
    load_fs(segment);
    asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(u32(offset)) : "memory");
}

rm_segment_registers rm_segments()
{
    rm_segment_registers s;
    asm volatile("movw %%ds, %0" : "=rm"(s.ds));
    asm volatile("movw %%fs, %0" : "=rm"(s.fs));
    asm volatile("movw %%gs, %0" : "=rm"(s.gs));
    return s;
}

u16 rm_code_segment()
{
    u16 cs;
    asm volatile("movw %%cs, %0" : "=rm"(cs));
    return cs;
}

u16 rm_stack_pointer()
{
    u16 sp;
    asm volatile("movw %%sp, %0" : "=rm"(sp));
    return sp;
}

// A pointer in the setup program is an offset from the data segment's base, so both conversions
// are plain casts; the second keeps the low 16 bits.
void* rm_segment_pointer(u32 offset) { return reinterpret_cast<void*>(usize(offset)); }
u16 rm_segment_offset(const void* object) { return u16(reinterpret_cast<usize>(object)); }

// Each operand is six bytes, a 16-bit limit and a 32-bit base. The "l" forms load the full base,
// where the 16-bit forms would take 24 bits of it. The array casts tell the compiler that all six
// bytes are read.
void rm_load_descriptor_tables(const u8* gdtr, const u8* idtr)
{
    asm volatile("lidtl %0" : : "m"(*reinterpret_cast<const u8(*)[6]>(idtr)));
    asm volatile("lgdtl %0" : : "m"(*reinterpret_cast<const u8(*)[6]>(gdtr)));
}

void halt_forever() { rm_halt_forever(); }

namespace x86 {

cpuid_regs cpuid(u32 leaf, u32 subleaf)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// RDMSR returns the value split over EDX (high half) and EAX (low half).
u64 read_msr(u32 msr)
{
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return u64(high) << 32 | low;
}

void write_msr(u32 msr, u64 value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)));
}

u64 read_cr0()
{
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(u64 value) { asm volatile("movl %0, %%cr0" : : "r"(u32(value))); }

u8 in8(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void out16(u16 port, u16 value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void pause() { asm volatile("pause"); }
void disable_interrupts() { asm volatile("cli"); }

// The 32-bit push matters: the AC and ID flags are bits 18 and 21, which a 16-bit push would lose.
u64 read_flags()
{
    u32 f;
    asm volatile("pushfl; popl %0" : "=r"(f));
    return f;
}

void write_flags(u64 flags) { asm volatile("pushl %0; popfl" : : "r"(u32(flags)) : "cc", "memory"); }

fpu_probe_words fpu_probe()
{
    // Preset to all ones because without an FPU the instructions store nothing and 0xFFFF remains.
    // The "n" forms do not wait for pending exceptions. A working FPU leaves status 0 and control
    // 0x037F.
    fpu_probe_words w{0xFFFF, 0xFFFF};
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(w.status), "+m"(w.control));
    return w;
}

} // namespace x86
} // namespace boot

// What the compiler may call for a structure copy or clear.
extern "C" void* memcpy(void* destination, const void* source, boot::usize n)
{
    // Copies upwards byte by byte, so the areas must not overlap with the destination above the
    // source.
    auto d = static_cast<unsigned char*>(destination);
    auto s = static_cast<const unsigned char*>(source);
    while (n--)
        *d++ = *s++;
    return destination;
}

extern "C" void* memset(void* destination, int value, boot::usize n)
{
    auto d = static_cast<unsigned char*>(destination);
    while (n--)
        *d++ = static_cast<unsigned char>(value);
    return destination;
}
