/*
 * Gathers the processor's feature bits once and answers queries from the stored words. A query
 * runs the detection itself, so callers need no set-up; the first run probes the FPU, tests for
 * CPUID and reads the standard and extended leaves into boot_cpu. Words whose leaf is not reported
 * stay zero and read as absent features.
 */
#include "decompressor/cpu_features.h"

#include "arch/x86/cpu.h"

namespace boot {

cpu_record boot_cpu;
u8 cpu_features_ready;

namespace {

constexpr u32 EXT_LEAF_BASE = 0x80000000;
constexpr u32 EXT_LEAF_FEATURES = 0x80000001;
constexpr u32 EXT_LEAF_MEMORY_ENCRYPTION = 0x8000001F;
constexpr u32 MEMORY_ENCRYPTION_EBX_COHERENT = 1u << 31;

// FNINIT leaves the status word 0 and the control word 0x037F; its
// exception masks and the reserved bit 12 read 0x003F under the mask.
constexpr u16 FPU_CONTROL_CHECK_MASK = 0x103F;
constexpr u16 FPU_CONTROL_AFTER_INIT = 0x003F;

void set_feature(u32 bit) { boot_cpu.cpu_feature_words[bit / 32] |= 1u << (bit % 32); }

void probe_fpu()
{
    // With EM or TS set an FPU instruction would fault, so both are cleared before the probe and
    // stay clear.
    u64 cr0 = x86::read_cr0();
    if (cr0 & (x86::CR0_EM | x86::CR0_TS))
        x86::write_cr0(cr0 & ~(x86::CR0_EM | x86::CR0_TS));
    auto words = x86::fpu_probe();
    if (words.status == 0 && (words.control & FPU_CONTROL_CHECK_MASK) == FPU_CONTROL_AFTER_INIT)
        set_feature(CPU_FEATURE_FPU);
}

void read_standard_leaves()
{
    auto& words = boot_cpu.cpu_feature_words;
    auto leaf0 = x86::cpuid(0);
    u32 max_leaf = leaf0.eax;
    store_le<u32>(boot_cpu.cpu_vendor + 0, leaf0.ebx);
    store_le<u32>(boot_cpu.cpu_vendor + 4, leaf0.edx);
    store_le<u32>(boot_cpu.cpu_vendor + 8, leaf0.ecx);

    // A maximum above 0xFFFF is no real standard range.
    if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
        auto leaf1 = x86::cpuid(1, 0);
        // Replaces word 0 whole: the bit probe_fpu set lasts only where leaf 1 is not read.
        words[CPU_WORD_LEAF1_EDX] = leaf1.edx;
        words[CPU_WORD_LEAF1_ECX] = leaf1.ecx;
        u32 family = (leaf1.eax >> 8) & 0xF;
        boot_cpu.cpu_family[0] = boot_cpu.cpu_family[1] = family;
        boot_cpu.cpu_model = (leaf1.eax >> 4) & 0xF;
        // EAX 0x000906EA gives family 6, low model 14 and extended model 9, so 14 + 9 * 16 = 158.
        if (family > 5)
            boot_cpu.cpu_model += ((leaf1.eax >> 16) & 0xF) * 16;
    }
    if (max_leaf >= 7)
        words[CPU_WORD_LEAF7_ECX] = x86::cpuid(7, 0).ecx;
}

void read_extended_leaves()
{
    auto& words = boot_cpu.cpu_feature_words;
    u32 max_ext = x86::cpuid(EXT_LEAF_BASE).eax;
    if (max_ext >= EXT_LEAF_FEATURES && max_ext <= 0x8000FFFF) {
        auto ext1 = x86::cpuid(EXT_LEAF_FEATURES);
        words[CPU_WORD_EXT1_ECX] = ext1.ecx;
        words[CPU_WORD_EXT1_EDX] = ext1.edx;
    }
    if (max_ext >= EXT_LEAF_MEMORY_ENCRYPTION &&
        (x86::cpuid(EXT_LEAF_MEMORY_ENCRYPTION).ebx & MEMORY_ENCRYPTION_EBX_COHERENT))
        set_feature(CPU_FEATURE_MEM_ENCRYPT_EBX31);
}

} // namespace

void detect_cpu_features()
{
    if (cpu_features_ready)
        return;
    // Set before probing, so a run that ends early for want of CPUID is not repeated either.
    cpu_features_ready = 1;

    probe_fpu();
    if (!eflags_bit_toggles(x86::FLAGS_ID))
        return; // no CPUID
    read_standard_leaves();
    read_extended_leaves();
}

bool cpu_feature_present(u32 bit)
{
    detect_cpu_features();
    // Bit 158 is word 4, bit 30; numbers from 704 up lie behind the 22 words.
    if (bit / 32 >= CPU_FEATURE_WORDS)
        return false;
    return (boot_cpu.cpu_feature_words[bit / 32] >> (bit % 32)) & 1;
}

// Flips the masked bits, reads them back and restores the flags before comparing. With several
// bits in mask, one that changes is enough.
bool eflags_bit_toggles(u64 mask)
{
    u64 saved = x86::read_flags();
    x86::write_flags(saved ^ mask);
    u64 changed = x86::read_flags();
    x86::write_flags(saved);
    return ((saved ^ changed) & mask) != 0;
}

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx)
{
    auto r = x86::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

} // namespace boot
