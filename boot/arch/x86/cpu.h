// The x86 primitives that boot code needs. One implementation executes the
// instructions (image/cpu.cpp); the host simulation answers from scripted
// state (sim/machine.cpp).
#pragma once

#include "arch/x86/types.h"

namespace boot::x86 {

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

struct [[gnu::packed]] descriptor_pointer {
    u16 limit;
    u64 base;
};
static_assert(sizeof(descriptor_pointer) == 10);

// Status and control word stored by FNSTSW/FNSTCW after FNINIT, each into a
// word preset to 0xFFFF: a missing FPU leaves them untouched.
struct fpu_probe_words {
    u16 status;
    u16 control;
};

cpuid_regs cpuid(u32 leaf, u32 subleaf = 0);

u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);

// XGETBV: the extended control register (0: XCR0, the XSAVE features in
// force). Only valid when CR4.OSXSAVE is set.
u64 read_xcr(u32 index);

u64 read_cr0();
void write_cr0(u64 value);
u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void write_cr4(u64 value);

void load_gdt(const descriptor_pointer& gdtr);
void load_idt(const descriptor_pointer& idtr);

u8 in8(u16 port);
u16 in16(u16 port);
u32 in32(u16 port);
void out8(u16 port, u8 value);
void out16(u16 port, u16 value);
void out32(u16 port, u32 value);

void pause();
void halt();
void disable_interrupts();

// RDRAND with the carry flag: false when the processor had no value ready.
bool rdrand64(u64& value);
u64 rdtsc();

u64 read_flags();
void write_flags(u64 flags);

fpu_probe_words fpu_probe();

// EFLAGS bits
inline constexpr u64 FLAGS_DIRECTION = 1u << 10;
inline constexpr u64 FLAGS_ID = 1u << 21;
inline constexpr u64 FLAGS_AC = 1u << 18;

// CR0 bits
inline constexpr u64 CR0_EM = 1u << 2;
inline constexpr u64 CR0_TS = 1u << 3;

} // namespace boot::x86
