// CPU feature detection against a scripted processor: which leaves are
// asked, how often, and where their answers land.
#include "decompressor/cpu_features.h"

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <map>
#include <string>

namespace {

using boot::u32;

// Extended leaves are numbered from here. This leaf itself reports the highest extended leaf in
// EAX, which the scripts below supply as max_ext.
constexpr u32 EXT = 0x80000000;

// Packs four characters as CPUID returns them, with the first one in the low byte on x86. The
// argument must have at least four bytes; its terminator is not copied.
u32 text4(const char* s)
{
    u32 v;
    std::memcpy(&v, s, 4);
    return v;
}

class cpu_features : public testing::Test {
protected:
    // Detection stores its results in globals and runs once, guarded by cpu_features_ready.
    // Without clearing both, a test would see the processor of the test before it.
    void SetUp() override
    {
        sim::reset();
        boot::boot_cpu = {};
        boot::cpu_features_ready = 0;
    }
    // Asking for a feature can itself start the detection. The helper word() below just reads the
    // array, so detection has to run before it.
    bool bit(u32 b) { return boot::cpu_feature_present(b); }
    u32 word(u32 w) { return boot::boot_cpu.cpu_feature_words[w]; }
};

// A processor with every leaf that detection reads, each answer distinct.
void script_full_processor(u32 max_leaf, u32 max_ext, u32 ext1f_ebx)
{
    // Registers are listed as EAX, EBX, ECX, EDX, but the vendor text reads EBX, EDX, ECX. That is
    // why "ntel" stands before "ineI" here.
    sim::set_cpuid(0, 0, {max_leaf, text4("Genu"), text4("ntel"), text4("ineI")});
    sim::set_cpuid(1, 0, {0x000306A9, 0x11, 0x40000000 | 0x1234, 0x00000010 | 0x5678});
    sim::set_cpuid(7, 0, {0, 0, 0x00010000 | 0x42, 0});
    sim::set_cpuid(7, 1, {0, 0, 0xDEAD0000, 0}); // sub-leaf 1 must not be used
    sim::set_cpuid(EXT, 0, {max_ext, 0, 0, 0});
    sim::set_cpuid(EXT + 1, 0, {0, 0, 0x00000121, 0x2C100800});
    sim::set_cpuid(EXT + 0x1F, 0, {0x1, ext1f_ebx, 0, 0});
}

struct leaf_case {
    const char* name;
    u32 max_leaf;
    u32 max_ext;
    std::map<u32, int> queries; // leaves asked, each exactly this often
    bool has_bit_105;
};

void PrintTo(const leaf_case& c, std::ostream* os) { *os << c.name; }

// The two range checks differ. Leaf 1 needs a maximum between 1 and 0xFFFF, while leaf 7 only
// needs a maximum of at least 7, so 0x10000 skips leaf 1 but still asks leaf 7. The extended side
// behaves alike: 0x80010000 skips EXT + 1 and still asks EXT + 0x1F. Leaf EXT is queried in every
// row, even where it reports no extended leaves.
const leaf_case LEAF_CASES[] = {
    {"every_leaf", 7, EXT + 0x1F, {{0, 1}, {1, 1}, {7, 1}, {EXT, 1}, {EXT + 1, 1}, {EXT + 0x1F, 1}}, true},
    {"max_extended_1e_never_asks_1f", 7, EXT + 0x1E, {{0, 1}, {1, 1}, {7, 1}, {EXT, 1}, {EXT + 1, 1}}, false},
    {"max_leaf_6_skips_leaf_7", 6, EXT + 0x1F, {{0, 1}, {1, 1}, {EXT, 1}, {EXT + 1, 1}, {EXT + 0x1F, 1}}, true},
    {"max_leaf_0_asks_only_leaf_0", 0, EXT, {{0, 1}, {EXT, 1}}, false},
    {"max_leaf_above_ffff_is_no_standard_range", 0x10000, EXT, {{0, 1}, {7, 1}, {EXT, 1}}, false},
    {"max_extended_above_8000ffff_skips_leaf_80000001", 1, 0x80010000, {{0, 1}, {1, 1}, {EXT, 1}, {EXT + 0x1F, 1}}, true},
    {"no_extended_leaves", 1, 0, {{0, 1}, {1, 1}, {EXT, 1}}, false},
};

// cpu_features is a plain fixture, so the parameter interface is added to it here; SetUp still
// runs before each case.
class cpu_leaves : public cpu_features, public testing::WithParamInterface<leaf_case> {};

TEST_P(cpu_leaves, detection_runs_once_over_the_right_leaves)
{
    const auto& c = GetParam();
    script_full_processor(c.max_leaf, c.max_ext, 0x80000000);

    // First use is a feature test; later tests never ask again.
    EXPECT_EQ(bit(boot::CPU_FEATURE_MEM_ENCRYPT_EBX31), c.has_bit_105);
    // This call and the two after it must leave the query counts as they are, because the first
    // feature test has already run detection.
    bit(boot::CPU_FEATURE_TSC);
    boot::detect_cpu_features();
    bit(boot::CPU_FEATURE_RDRAND);

    // Leaves 6, 0xD and EXT + 0x1E appear in no row, so their expected count is always 0.
    for (u32 leaf : {0u, 1u, 6u, 7u, 0xDu, EXT, EXT + 1, EXT + 0x1E, EXT + 0x1F}) {
        auto it = c.queries.find(leaf);
        EXPECT_EQ(sim::cpuid_queries(leaf), it == c.queries.end() ? 0 : it->second) << std::hex << leaf;
    }
}

INSTANTIATE_TEST_SUITE_P(cpu, cpu_leaves, testing::ValuesIn(LEAF_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(cpu_features, answers_land_in_their_feature_words)
{
    script_full_processor(7, EXT + 0x1F, 0x80000000);
    boot::detect_cpu_features();

    EXPECT_EQ(word(0), 0x00005678u | 0x10);
    EXPECT_EQ(word(1), 0x2C100800u);
    EXPECT_EQ(word(4), 0x40001234u);
    EXPECT_EQ(word(6), 0x00000121u);
    EXPECT_EQ(word(8), 1u << 5); // only bit 5, whatever else EBX holds
    EXPECT_EQ(word(16), 0x00010042u);
    // These are the words that no scripted leaf feeds. A nonzero one would mean an answer was
    // stored at the wrong index.
    for (u32 w : {2, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21})
        EXPECT_EQ(word(w), 0u) << w;

    // The explicit length reads the twelve vendor characters without relying on a terminator.
    EXPECT_EQ(std::string(boot::boot_cpu.cpu_vendor, 12), "GenuineIntel");
    // A feature number is word * 32 + bit. 0x9E is 158 = 4 * 32 + 30, and 0x105 is 261 = 8 * 32 +
    // 5, so EBX bit 31 is moved to bit 5 of word 8.
    EXPECT_TRUE(bit(4));     // TSC: leaf 1 EDX bit 4
    EXPECT_TRUE(bit(0x9E));  // RDRAND: leaf 1 ECX bit 30
    EXPECT_TRUE(bit(0x105)); // leaf 0x8000001F EBX bit 31
    EXPECT_TRUE(bit(16 * 32 + 16));
    EXPECT_FALSE(bit(0x9F));
}

TEST_F(cpu_features, leaf_8000001f_without_ebx_bit_31_sets_nothing)
{
    // Every EBX bit except 31 is set, so a test of the wrong bit would show up.
    script_full_processor(7, EXT + 0x1F, 0x7FFFFFFF);
    EXPECT_FALSE(bit(0x105));
    EXPECT_EQ(word(8), 0u);
}

struct signature_case {
    const char* name;
    u32 eax;
    u32 family;
    u32 model;
};

// Family is bits 8 to 11, model bits 4 to 7, extended model bits 16 to 19. For 0x000306A9 that is
// family 6 and model 3 * 16 + 0xA = 0x3A. For 0x00030543 the family is 5, so the extended 3 is
// ignored and the model stays 4.
const signature_case SIGNATURES[] = {
    {"family_6_adds_the_extended_model", 0x000306A9, 6, 0x3A},
    {"family_15_adds_the_extended_model", 0x00A50F00, 15, 0x50},
    {"family_5_ignores_the_extended_model", 0x00030543, 5, 0x4},
    {"extended_family_is_not_added", 0x0FFF0F21, 15, 0xF2},
};

TEST_F(cpu_features, family_and_model_from_leaf_1)
{
    for (const auto& c : SIGNATURES) {
        // Detection runs once per reset, so the loop resets by hand; otherwise later signatures
        // would be compared with the first answer.
        SetUp();
        // The maximum leaf must be at least 1, or leaf 1 with the signature would not be asked.
        sim::set_cpuid(0, 0, {1, 0, 0, 0});
        sim::set_cpuid(1, 0, {c.eax, 0, 0, 0});
        boot::detect_cpu_features();
        EXPECT_EQ(boot::boot_cpu.cpu_family[0], c.family) << c.name;
        EXPECT_EQ(boot::boot_cpu.cpu_family[1], c.family) << c.name;
        EXPECT_EQ(boot::boot_cpu.cpu_model, c.model) << c.name;
    }
}

TEST_F(cpu_features, processor_without_id_flag_is_never_asked)
{
    script_full_processor(7, EXT + 0x1F, 0x80000000);
    // A processor whose ID flag cannot be changed has no CPUID instruction. The leaves are
    // scripted anyway, so a forbidden query would be counted.
    sim::cpu().toggleable_flags &= ~boot::x86::FLAGS_ID;
    EXPECT_TRUE(bit(0)); // the FPU probe still runs
    EXPECT_FALSE(bit(4));
    EXPECT_FALSE(bit(0x105));
    for (u32 leaf : {0u, 1u, 7u, EXT, EXT + 1, EXT + 0x1F})
        EXPECT_EQ(sim::cpuid_queries(leaf), 0) << std::hex << leaf;
}

TEST_F(cpu_features, fpu_probe_sets_bit_0_only_for_an_answering_fpu)
{
    // With CPUID out of the picture, bit 0 can come from the FPU probe alone.
    sim::cpu().toggleable_flags &= ~boot::x86::FLAGS_ID;
    sim::cpu().fpu_present = false;
    EXPECT_FALSE(bit(0));
}

TEST_F(cpu_features, fpu_probe_clears_em_and_ts)
{
    // The bits of 0x11 must survive the probe; clearing EM and TS may not disturb the rest of CR0.
    sim::cpu().cr0 = 0x11 | boot::x86::CR0_EM | boot::x86::CR0_TS;
    boot::detect_cpu_features();
    EXPECT_EQ(sim::cpu().cr0, 0x11u);
}

TEST_F(cpu_features, bits_past_the_last_word_are_absent)
{
    sim::set_cpuid(1, 0, {0, 0, ~0u, ~0u});
    // Words run from 0 to 21, so 22 * 32 = 704 is the first number past them. Without a bound
    // check it would index outside the array.
    EXPECT_FALSE(bit(22 * 32));
    EXPECT_FALSE(bit(~0u));
}

struct toggle_case {
    const char* name;
    boot::u64 toggleable;
    boot::u64 mask;
    bool expected;
};

const toggle_case TOGGLES[] = {
    {"id_flag_toggles", boot::x86::FLAGS_ID, boot::x86::FLAGS_ID, true},
    {"fixed_id_flag_does_not", boot::x86::FLAGS_AC, boot::x86::FLAGS_ID, false},
    {"alignment_check_toggles", boot::x86::FLAGS_AC, boot::x86::FLAGS_AC, true},
    {"any_bit_of_the_mask_suffices", boot::x86::FLAGS_AC, boot::x86::FLAGS_AC | boot::x86::FLAGS_ID, true},
    {"nothing_toggleable", 0, boot::x86::FLAGS_ID | boot::x86::FLAGS_AC, false},
};

TEST_F(cpu_features, eflags_bit_toggles_reports_and_restores)
{
    for (const auto& c : TOGGLES) {
        sim::cpu().toggleable_flags = c.toggleable;
        // Where AC can toggle it starts out set, otherwise clear. Restoring therefore has to bring
        // back the old value; simply clearing the flag would fail.
        sim::cpu().flags = 0x2 | (c.toggleable & boot::x86::FLAGS_AC);
        boot::u64 before = sim::cpu().flags;
        EXPECT_EQ(boot::eflags_bit_toggles(c.mask), c.expected) << c.name;
        EXPECT_EQ(sim::cpu().flags, before) << c.name;
    }
}

TEST_F(cpu_features, cpuid_query_passes_leaf_and_sub_leaf)
{
    sim::set_cpuid(7, 0, {1, 2, 3, 4});
    sim::set_cpuid(7, 1, {5, 6, 7, 8});
    u32 a, b, c, d;
    // Both sub-leaves are scripted with different numbers, so answers from sub-leaf 0 would be
    // noticed.
    boot::cpuid_query(7, 1, &a, &b, &c, &d);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(c, 7u);
    EXPECT_EQ(d, 8u);
    EXPECT_EQ(boot::cpu_features_ready, 0) << "a raw query is no detection";
}

} // namespace
