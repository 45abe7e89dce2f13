// cpu_long_mode_check on the image's bytes, in 32-bit protected mode: the
// feature words it requires, the highest leaves it needs, and the Intel
// processors on which it reads the MSR that can hide execute-disable.
#include "support/image_cpu.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace image_test;

constexpr u64 IMAGE_BASE = 0x1235000;
constexpr u32 MISC_ENABLE = 0x1A0;
constexpr u64 XD_HIDDEN = u64(1) << 34;
// FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 (the published bit numbers).
constexpr u32 REQUIRED_EDX = (1u << 0) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 15) | (1u << 24) |
                             (1u << 25) | (1u << 26);
constexpr u32 LONG_MODE = 1u << 29;

constexpr cpuid_answer INTEL = {0xD, 0x756E6547, 0x6C65746E, 0x49656E69}; // "GenuineIntel"
constexpr cpuid_answer AMD = {0xD, 0x68747541, 0x444D4163, 0x69746E65};   // "AuthenticAMD"

// Family, model and their extensions packed as CPUID leaf 1 reports them.
constexpr u32 signature(u32 family, u32 model, u32 ext_family = 0, u32 ext_model = 0)
{
    return (ext_family << 20) | (ext_model << 16) | (family << 8) | (model << 4) | 0x3;
}

struct machine {
    cpuid_answer vendor = AMD;
    u32 leaf1_eax = signature(0xF, 1, 8);
    u32 leaf1_edx = REQUIRED_EDX | 0x10; // and something the check does not need
    u32 highest_extended = 0x80000008;
    u32 extended_edx = LONG_MODE | (1u << 20);
};

void describe(image_cpu& cpu, const machine& m)
{
    cpu.cpuid_leaves[{0, 0}] = m.vendor;
    cpu.cpuid_leaves[{1, 0}] = {m.leaf1_eax, 0, 0, m.leaf1_edx};
    cpu.cpuid_leaves[{0x80000000, 0}] = {m.highest_extended, 0, 0, 0};
    cpu.cpuid_leaves[{0x80000001, 0}] = {0, 0, 0, m.extended_edx};
}

call_result check(image_cpu& cpu)
{
    auto r = cpu.call("cpu_long_mode_check");
    EXPECT_TRUE(r.returned);
    EXPECT_TRUE(r.stack_balanced);
    EXPECT_TRUE(cpu.saved_registers_kept());
    return r;
}

TEST(CpuLongModeCheck, AcceptsAProcessorWithEverythingItNeeds)
{
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    describe(cpu, {});
    EXPECT_EQ(u32(check(cpu).rax), 0u);
    EXPECT_TRUE(cpu.msr_reads.empty());
}

TEST(CpuLongModeCheck, RefusesWithoutEachRequiredFeature)
{
    for (int bit : {0, 5, 6, 8, 15, 24, 25, 26}) {
        SCOPED_TRACE(bit);
        image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
        machine m;
        m.leaf1_edx &= ~(1u << bit);
        describe(cpu, m);
        EXPECT_EQ(u32(check(cpu).rax), 1u);
    }
}

TEST(CpuLongModeCheck, RefusesWithoutTheLeavesOrLongMode)
{
    struct refusal {
        const char* name;
        u32 highest_basic, highest_extended, extended_edx;
    } const cases[] = {
        {"no leaf 1", 0, 0x80000008, LONG_MODE},
        {"no leaf 0x80000001", 0xD, 0x80000000, LONG_MODE},
        {"extended leaves absent", 0xD, 0, LONG_MODE},
        {"no long mode", 0xD, 0x80000008, 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
        machine m;
        m.vendor.eax = c.highest_basic;
        m.highest_extended = c.highest_extended;
        m.extended_edx = c.extended_edx;
        describe(cpu, m);
        EXPECT_EQ(u32(check(cpu).rax), 1u);
    }
}

// Which processors have the execute-disable MSR read: Intel only, family
// 6 from model 0xD (extended model counted), and every later family.
TEST(CpuLongModeCheck, ReadsTheExecuteDisableMsrOnLaterIntelProcessors)
{
    struct msr_case {
        const char* name;
        cpuid_answer vendor;
        u32 leaf1_eax;
        bool reads;
    } const cases[] = {
        {"Intel family 6 model 0xD", INTEL, signature(6, 0xD), true},
        {"Intel family 6 model 0xC", INTEL, signature(6, 0xC), false},
        {"Intel family 6 extended model 1 model 0xA", INTEL, signature(6, 0xA, 0, 1), true},
        {"Intel family 5", INTEL, signature(5, 0xF), false},
        {"Intel family 0xF", INTEL, signature(0xF, 0), true},
        {"Intel family 0xF extended family 1", INTEL, signature(0xF, 1, 1), true},
        {"AMD family 6 model 0xF", AMD, signature(6, 0xF), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
        machine m;
        m.vendor = c.vendor;
        m.leaf1_eax = c.leaf1_eax;
        describe(cpu, m);
        cpu.msrs[MISC_ENABLE] = 0x850089; // execute-disable not hidden: read, nothing written
        EXPECT_EQ(u32(check(cpu).rax), 0u);
        EXPECT_EQ(std::count(cpu.msr_reads.begin(), cpu.msr_reads.end(), MISC_ENABLE), c.reads ? 1 : 0);
    }
}

TEST(CpuLongModeCheck, GoesOnAfterRevealingExecuteDisable)
{
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    machine m;
    m.vendor = INTEL;
    m.leaf1_eax = signature(6, 0xE, 0, 3);
    describe(cpu, m);
    cpu.msrs[MISC_ENABLE] = XD_HIDDEN | 0x1;
    EXPECT_EQ(u32(check(cpu).rax), 0u);
    EXPECT_EQ(cpu.msr_reads, std::vector<u32>{MISC_ENABLE});
}

} // namespace
