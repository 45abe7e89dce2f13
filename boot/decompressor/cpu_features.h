// CPU feature detection: the processor's CPUID answers gathered once into
// feature words, and a test of one feature bit.
#pragma once

#include "arch/x86/types.h"

namespace boot {

inline constexpr u32 CPU_FEATURE_WORDS = 22;

// Feature bit b is bit (b mod 32) of word b / 32.
enum cpu_feature : u32 {
    CPU_FEATURE_FPU = 0,                  // word 0 (leaf 1 EDX) bit 0
    CPU_FEATURE_TSC = 4,                  // word 0 (leaf 1 EDX) bit 4
    CPU_FEATURE_RDRAND = 4 * 32 + 30,     // word 4 (leaf 1 ECX) bit 30
    CPU_FEATURE_MEM_ENCRYPT_EBX31 = 8 * 32 + 5, // word 8 bit 5: leaf 0x8000001F EBX bit 31
};

// Feature words and where they come from.
enum cpu_feature_word : u32 {
    CPU_WORD_LEAF1_EDX = 0,
    CPU_WORD_EXT1_EDX = 1,
    CPU_WORD_LEAF1_ECX = 4,
    CPU_WORD_EXT1_ECX = 6,
    CPU_WORD_MEMORY_ENCRYPTION = 8,
    CPU_WORD_LEAF7_ECX = 16,
};

struct cpu_record {
    char cpu_vendor[12];  // CPUID leaf 0: EBX, EDX, ECX
    u32 cpu_family[2];    // leaf 1 EAX bits 8-11, kept in both fields
    u32 cpu_model;        // leaf 1 EAX bits 4-7, extended model added from family 6
    u32 cpu_feature_words[CPU_FEATURE_WORDS];
};

// Zero-initialised; filled by the first detect_cpu_features().
extern cpu_record boot_cpu;
extern u8 cpu_features_ready;

void detect_cpu_features();
bool cpu_feature_present(u32 bit);
// Whether the EFLAGS bits in mask can be changed.
bool eflags_bit_toggles(u64 mask);
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

} // namespace boot
