// The CPU check: levels and their names, missing features, and the vendor
// quirks with their MSR writes.
#include "setup_fixture.h"

namespace setup_testing {
namespace {

// Leaf 1 EDX bits 0 (FPU), 5 (MSR), 6 (PAE), 8 (CX8), 15 (CMOV), 24 (FXSR), 25 (SSE) and 26
// (SSE2). Tests clear single bits to make a feature missing.
constexpr u32 EDX_REQUIRED = 0x07008161;
// Long mode, in EDX of leaf 0x80000001. Without it the processor is refused by its level before
// single features are listed.
constexpr u32 LM = 1u << 29;

// The defaults describe a processor that passes the check; a test changes only what it is about.
struct cpu_model {
    const char* vendor = "GenuineIntel";
    u32 family = 6, model = 0x3A;
    u32 edx1 = EDX_REQUIRED | 0x10; // plus TSC
    u32 ext_edx = LM;
    bool cpuid = true;
    // Matters when there is no CPUID: a processor that can toggle the AC flag is reported as an
    // i486, one that can't as an i386.
    bool ac_toggles = true;
    bool fpu = true;
};

// Scripts the simulated processor from the model. It doesn't reset what an earlier check has
// collected, so a second check in the same test needs SetUp() first.
void install(const cpu_model& c)
{
    auto& cpu = sim::cpu();
    cpu.fpu_present = c.fpu;
    cpu.toggleable_flags = (c.cpuid ? boot::x86::FLAGS_ID : 0) | (c.ac_toggles ? boot::x86::FLAGS_AC : 0);
    u32 v[3];
    std::memcpy(v, c.vendor, 12);
    // The vendor name is spread over EBX, EDX and ECX in that order, while the leaf is given as
    // EAX, EBX, ECX, EDX; hence v[2] before v[1]. The name must have at least 12 characters.
    sim::set_cpuid(0, 0, {0xD, v[0], v[2], v[1]});
    u32 base_family = c.family > 15 ? 15 : c.family;
    // Family and model as CPUID packs them: family 6, model 0x3A gives 0x600 | 0xA0 | 0x30000 =
    // 0x306A0. Families above 15 put 15 in the base field and the rest from bit 20 up.
    u32 eax1 = (base_family << 8) | ((c.model & 0xF) << 4) | ((c.model >> 4) << 16) |
               (c.family > 15 ? (c.family - 15) << 20 : 0);
    sim::set_cpuid(1, 0, {eax1, 0, 0, c.edx1});
    sim::set_cpuid(7, 0, {0, 0, 0, 0});
    // The highest extended leaf. A test that wants 0x8000001F looked at must raise it after
    // install().
    sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    sim::set_cpuid(0x80000001, 0, {0, 0, 0, c.ext_edx});
}

class cpu_check : public setup_test {
protected:
    int check(const cpu_model& c)
    {
        install(c);
        return boot::rm_cpu_requirements_check();
    }
};

struct message_case {
    const char* name;
    cpu_model cpu;
    // Empty for a processor that passes; the expected return code follows from that, -1 with a
    // message and 0 without.
    const char* output;
};

cpu_model no_cpuid(bool ac)
{
    cpu_model c;
    c.cpuid = false;
    c.ac_toggles = ac;
    return c;
}

cpu_model with(u32 family, u32 edx1, u32 ext_edx, const char* vendor = "GenuineIntel", u32 model = 0x3A)
{
    cpu_model c;
    c.family = family;
    c.edx1 = edx1;
    c.ext_edx = ext_edx;
    c.vendor = vendor;
    c.model = model;
    return c;
}

const message_case message_cases[] = {
    {"i486_without_cpuid", no_cpuid(true), "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
    {"i386_without_cpuid", no_cpuid(false), "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n"},
    {"family_15_without_long_mode", with(15, EDX_REQUIRED, 0),
     "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
    {"family_6_without_long_mode", with(6, EDX_REQUIRED, 0),
     "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
    {"family_5_without_long_mode", with(5, EDX_REQUIRED, 0),
     "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
    {"missing_sse2_only", with(6, EDX_REQUIRED & ~(1u << 26), LM),
     "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"},
    {"missing_several", with(6, EDX_REQUIRED & ~((1u << 5) | (1u << 15) | (1u << 25)), LM),
     "This kernel requires the following features not present on the CPU:\r\nmsr cmov sse \r\n"},
    {"good_cpu", with(6, EDX_REQUIRED, LM), ""},
};

TEST_F(cpu_check, messages)
{
    for (auto& c : message_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        int result = check(c.cpu);
        EXPECT_EQ(screen(), c.output);
        EXPECT_EQ(result, *c.output ? -1 : 0);
    }
}

// Without CPUID, word 0 holds nothing but bit 0, which comes from probing for the FPU.
TEST_F(cpu_check, fpu_bit_from_the_probe_without_cpuid)
{
    auto c = no_cpuid(true);
    install(c);
    boot::rm_cpu_level_check(nullptr, nullptr, nullptr);
    EXPECT_EQ(boot::rm_cpu_flags[0], 1u);
    SetUp();
    c.fpu = false;
    install(c);
    boot::rm_cpu_level_check(nullptr, nullptr, nullptr);
    EXPECT_EQ(boot::rm_cpu_flags[0], 0u);
}

TEST_F(cpu_check, fpu_probe_clears_emulation_and_task_switched)
{
    sim::cpu().cr0 = 0x1F;
    check(with(6, EDX_REQUIRED, LM));
    // Bits 2 (EM) and 3 (TS) of CR0; either would make the probe's FPU instructions trap.
    EXPECT_EQ(sim::cpu().cr0 & 0xC, 0u);
}

TEST_F(cpu_check, level_check_outputs)
{
    install(with(6, EDX_REQUIRED, LM));
    int found = 0, required = 0;
    // A non-null start value, so the null found afterwards must have been written by the call.
    const u32* missing = reinterpret_cast<const u32*>(1);
    EXPECT_EQ(boot::rm_cpu_level_check(&found, &required, &missing), 0);
    EXPECT_EQ(found, 64);
    EXPECT_EQ(required, 64);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(boot::rm_cpu_level_check(nullptr, nullptr, nullptr), -1) // collected once: words stay clear
        << "a second level check does not query again";
    EXPECT_EQ(sim::cpuid_queries(1), 1);
}

TEST_F(cpu_check, amd_reenables_sse_through_its_msr)
{
    sim::cpu().msrs[0xC0010015] = 0x12348000;
    auto c = with(15, EDX_REQUIRED & ~(3u << 25), LM, "AuthenticAMD");
    check(c);
    // Just bit 15 is cleared: 0x12348000 becomes 0x12340000.
    EXPECT_EQ(sim::cpu().msrs[0xC0010015], 0x12340000u);
    EXPECT_EQ(sim::cpuid_queries(1), 2) << "the features are collected afresh";
}

TEST_F(cpu_check, amd_still_64_bit_after_collecting_afresh)
{
    // The MSR changes nothing here (the features stay off): the check must
    // name the missing feature, not call a 64-bit processor an i686.
    check(with(15, EDX_REQUIRED & ~(1u << 26), LM, "AuthenticAMD"));
    EXPECT_EQ(screen(), "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
    EXPECT_EQ(boot::rm_cpu_level, 64);
}

// CX8 is missing here, not SSE or SSE2, so the MSR must stay as it was.
TEST_F(cpu_check, amd_quirk_only_for_sse_bits)
{
    sim::cpu().msrs[0xC0010015] = 0x8000;
    check(with(15, EDX_REQUIRED & ~(1u << 8), LM, "AuthenticAMD"));
    EXPECT_EQ(sim::cpu().msrs[0xC0010015], 0x8000u);
}

TEST_F(cpu_check, centaur_cx8)
{
    sim::cpu().msrs[0x1107] = 0x100;
    // Leaf 1 still lacks CX8, so the check passes only because it sets the feature bit itself
    // after writing the MSR. Bits 1 and 7 are added: 0x100 | 0x82 = 0x182.
    EXPECT_EQ(check(with(6, EDX_REQUIRED & ~(1u << 8), LM, "CentaurHauls", 6)), 0);
    EXPECT_EQ(sim::cpu().msrs[0x1107], 0x182u);
    SetUp();
    sim::cpu().msrs[0x1107] = 0x100;
    EXPECT_EQ(check(with(6, EDX_REQUIRED & ~(1u << 8), LM, "CentaurHauls", 5)), -1); // model below 6
    EXPECT_EQ(sim::cpu().msrs[0x1107], 0x100u);
}

TEST_F(cpu_check, transmeta_reads_features_with_the_mask_open_and_restores_it)
{
    // Both halves are non-zero, so a restore that dropped the upper 32 bits would show.
    sim::cpu().msrs[0x80860004] = 0x0000000A12345678ull;
    check(with(6, EDX_REQUIRED & ~(1u << 26), LM, "GenuineTMx86"));
    EXPECT_EQ(sim::cpu().msrs[0x80860004], 0x0000000A12345678ull);
    EXPECT_EQ(sim::cpuid_queries(1), 2);
}

TEST_F(cpu_check, intel_pae_forced_with_forcepae)
{
    set_cmdline("forcepae");
    // Long mode is missing as well, so the processor is still refused after PAE has been forced.
    int result = check(with(6, EDX_REQUIRED & ~(1u << 6), 0, "GenuineIntel", 13));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(screen(), "WARNING: Forcing PAE in CPU flags\r\n"
                        "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
    EXPECT_TRUE(boot::rm_cpu_flags[0] & (1u << 6));
}

TEST_F(cpu_check, intel_pae_warning_without_forcepae)
{
    // A readable line without the option is needed, since having no line counts as forcepae.
    set_cmdline("quiet");
    check(with(6, EDX_REQUIRED & ~(1u << 6), 0, "GenuineIntel", 9));
    EXPECT_EQ(screen(), "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n"
                        "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(cpu_check, no_command_line_counts_as_forcepae)
{
    check(with(6, EDX_REQUIRED & ~(1u << 6), 0, "GenuineIntel", 13));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(screen().rfind("WARNING: Forcing PAE in CPU flags\r\n", 0), 0u);
}

TEST_F(cpu_check, encryption_bit_in_word_8)
{
    install(with(6, EDX_REQUIRED, LM));
    sim::set_cpuid(0x80000000, 0, {0x8000001F, 0, 0, 0});
    // Bit 31 of EBX in this leaf ends up as bit 5 of word 8.
    sim::set_cpuid(0x8000001F, 0, {0, 0x80000000u, 0, 0});
    boot::rm_cpu_level_check(nullptr, nullptr, nullptr);
    EXPECT_EQ(boot::rm_cpu_flags[8], 1u << 5);
}

} // namespace
} // namespace setup_testing
