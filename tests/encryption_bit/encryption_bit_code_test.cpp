// The encryption-bit probe and both checks, run on the image's bytes.
//
// Memory is flat in the emulator; what the new page tables do is modelled
// at the one place the checks look: while the new tables are in force, the
// scratch word reads as the value written (right encryption bit) or as
// ciphertext (wrong bit).
#include "support/image_cpu.h"

#include <gtest/gtest.h>

namespace {

using namespace image_test;

// Loaded off any round boundary, so that code that assumed its link
// address would read the wrong memory.
constexpr u64 IMAGE_BASE = 0x1235000;

// Bit 0 says that SEV is active. The rows with status 0x6 have other bits set but not this one, so
// they count as no active encryption.
constexpr u32 SEV_STATUS = 0xC0010131;
constexpr u32 EXT_MAX = 0x80000000;
constexpr u32 ENC_LEAF = 0x8000001F;

// ---- encryption_bit_position ------------------------------------------------

struct position_case {
    const char* name;
    u32 highest_extended;
    u32 leaf_eax;
    u32 leaf_ebx;
    // Loaded into the MSR for every row, even where it must not be read. The first two rows carry
    // 1, so code that trusted the status without asking CPUID first would go on to bit 51 and
    // fail.
    u64 status;
    bool halts;
    u32 position;       // result when it returns
    bool reads_status;  // the MSR is read
};

// The answer is the low six bits of EBX, and only when EAX bit 1 and status bit 0 are both set. In
// bit_51 EBX is 0x1234FFF3, whose low six bits are 0x33, or 51; the bits above are there to catch
// a missing mask. In bit_0_halts 0xC0 leaves 0 after masking, which halts and is not taken as "no
// encryption".
const position_case position_cases[] = {
    {"no_encryption_leaf", 0x8000001E, 0x2, 51, 1, false, 0, false},
    {"sev_not_supported", 0x8000001F, 0x1, 51, 1, false, 0, false},
    {"sev_supported_not_active", 0x80000021, 0x2, 51, 0x6, false, 0, true},
    {"bit_51", 0x8000001F, 0x2, 0x1234FFC0 | 51, 1, false, 51, true},
    {"bit_47_es", 0x80000028, 0xF, 47, 0x3, false, 47, true},
    {"bit_32_lowest_usable", 0x8000001F, 0x2, 32, 1, false, 32, true},
    {"bit_63", 0x8000001F, 0x2, 63, 1, false, 63, true},
    // Not expressible in the upper half of the entry code's entries.
    {"bit_31_halts", 0x8000001F, 0x2, 31, 1, true, 0, true},
    {"bit_0_halts", 0x8000001F, 0x2, 0xC0, 1, true, 0, true},
};

class EncryptionBitPosition : public testing::TestWithParam<position_case> {};

TEST_P(EncryptionBitPosition, AnswersFromCpuidAndStatus)
{
    const auto& c = GetParam();
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    cpu.cpuid_leaves[{EXT_MAX, 0}] = {c.highest_extended, 0x68747541, 0x444D4163, 0x69746E65};
    cpu.cpuid_leaves[{ENC_LEAF, 0}] = {c.leaf_eax, c.leaf_ebx, 0x1FF, 0x64};
    cpu.msrs[SEV_STATUS] = c.status;

    const auto r = cpu.call("encryption_bit_position");
    if (c.halts) {
        EXPECT_TRUE(r.halted);
        // The halt has to be one inside the function's own bytes. A jump astray that happened to
        // stop elsewhere in the image would not pass.
        EXPECT_GE(r.halt_address, cpu.symbol("encryption_bit_position"));
        EXPECT_LT(r.halt_address, cpu.symbol("encryption_bit_position") + cpu.symbol_size("encryption_bit_position"));
    } else {
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.stack_balanced);
        EXPECT_EQ(r.rax, c.position);
        EXPECT_TRUE(cpu.saved_registers_kept());
    }
    // The highest extended leaf has to be asked for first, because the answer to a leaf above it
    // says nothing about encryption. With 0x8000001E as the maximum the log ends there; with
    // 0x80000021 the encryption leaf follows.
    EXPECT_EQ(cpu.cpuid_log.front(), (std::pair<u32, u32>{EXT_MAX, 0}));
    EXPECT_EQ(cpu.cpuid_log.size(), c.highest_extended < ENC_LEAF ? 1u : 2u);
    // The whole list is compared, so a second read or another MSR fails too. Reading this MSR on a
    // processor that lacks it faults, hence no read until CPUID has reported SEV.
    EXPECT_EQ(cpu.msr_reads, c.reads_status ? std::vector<u32>{SEV_STATUS} : std::vector<u32>{});
    EXPECT_TRUE(cpu.control_writes.empty());
    EXPECT_TRUE(cpu.memory_writes.empty()) << "only the stack is written";
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EncryptionBitPosition, testing::ValuesIn(position_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the two checks -----------------------------------------------------------

enum class new_tables { right, wrong_low_half, wrong_high_half };

// While `in_force` holds, the scratch word reads through the new tables.
void model_new_tables(image_cpu& cpu, new_tables kind, std::function<bool(const image_cpu&)> in_force)
{
    const u64 scratch = cpu.symbol("encryption_check_scratch");
    // The callback outlives this function and its captures are const, so what it remembers between
    // control writes lives behind shared pointers.
    auto seen = std::make_shared<bool>(false);
    auto plain = std::make_shared<u64>(0);
    cpu.on_control_write = [=](image_cpu& c) {
        const bool now = in_force(c);
        // Only a change of state touches the scratch word. In the 64-bit sequence the CR4 writes
        // before and after the CR3 writes leave the condition as it was, and garbling again on one
        // of them would undo the first XOR.
        if (now == *seen || kind == new_tables::right) {
            *seen = now;
            return;
        }
        *seen = now;
        if (now) {
            *plain = c.read64(scratch);
            // One half alone is garbled, so a check that compares only the other half is caught.
            // With 0x0123456789ABCDEF in the scratch word, wrong_low_half makes it read
            // 0x012345672C0E684A.
            const u64 garbage = kind == new_tables::wrong_low_half ? 0x00000000A5A5A5A5 : 0xA5A5A5A500000000;
            c.write64(scratch, *plain ^ garbage);
        } else {
            // Back on the old tables the word reads as written again, so a check that reads it
            // only after switching back sees no difference and misses the wrong bit.
            c.write64(scratch, *plain);
        }
    };
}

constexpr u64 CR0_AT_CALL = 0x11;       // protection, extension type
constexpr u64 CR4_AT_CALL_32 = 0x20;    // PAE
// Only a value that must survive the call. Memory is flat here, so no tables are built at this
// address.
constexpr u64 TABLES_32 = 0x1800000;

struct check32_case {
    const char* name;
    u64 status;
    std::vector<rdrand_offer> offers;
    new_tables tables;
    bool checks;     // RDRAND and the paging switch happen
    bool halts;
    u64 scratch;     // left in encryption_check_scratch
};

// The first ready offer goes to the low half and the second to the high half: 0x89ABCDEF then
// 0x01234567 give 0x0123456789ABCDEF. The rows that must skip the check have wrong tables, so
// running it anyway would end in a halt. The scratch value of a halting row is not compared.
const check32_case check32_cases[] = {
    {"not_a_guest", 0, {{true, 1}, {true, 2}}, new_tables::wrong_low_half, false, false, 0},
    // Only the low half counts; the entry code writes bit 0 alone.
    {"high_status_half_only", 0x100000000, {{true, 1}, {true, 2}}, new_tables::wrong_low_half, false, false, 0},
    {"right_bit", 1, {{true, 0x89ABCDEF}, {true, 0x01234567}}, new_tables::right, true, false, 0x0123456789ABCDEF},
    {"rdrand_retried", 1, {{false, 0}, {false, 0}, {true, 0x11}, {false, 0}, {true, 0x22}}, new_tables::right, true,
     false, 0x0000002200000011},
    {"wrong_low_half", 1, {{true, 0x89ABCDEF}, {true, 0x01234567}}, new_tables::wrong_low_half, true, true, 0},
    {"wrong_high_half", 1, {{true, 0x89ABCDEF}, {true, 0x01234567}}, new_tables::wrong_high_half, true, true, 0},
};

class Check32 : public testing::TestWithParam<check32_case> {};

TEST_P(Check32, ReadsBackThroughTheNewTables)
{
    const auto& c = GetParam();
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    cpu.write64(cpu.symbol("sev_status_bits"), c.status);
    cpu.rdrand.assign(c.offers.begin(), c.offers.end());
    cpu.cr0 = CR0_AT_CALL;
    cpu.cr3 = TABLES_32;
    cpu.cr4 = CR4_AT_CALL_32;
    // Bit 31 of CR0 turns paging on. CR3 holds the new tables from the start, so this bit alone
    // decides when they are in force.
    model_new_tables(cpu, c.tables, [](const image_cpu& x) { return (x.cr0 & 0x80000000) != 0; });

    const auto r = cpu.call("verify_encryption_bit_32");
    EXPECT_EQ(cpu.cr3, TABLES_32);
    EXPECT_EQ(cpu.cr4, CR4_AT_CALL_32);
    if (!c.checks) {
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(cpu.saved_registers_kept());
        EXPECT_TRUE(cpu.control_writes.empty());
        EXPECT_EQ(cpu.rdrand_executed, 0);
        EXPECT_TRUE(cpu.memory_writes.empty()) << "only the stack is written";
    } else if (!c.halts) {
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.stack_balanced);
        EXPECT_TRUE(cpu.saved_registers_kept());
        // Paging goes on with 0x80000001, without the caller's extension type bit, and the second
        // write must bring back the caller's 0x11 exactly.
        EXPECT_EQ(cpu.control_writes,
                  (std::vector<control_write>{{0, 0x80000001}, {0, CR0_AT_CALL}}));
        EXPECT_EQ(cpu.read64(cpu.symbol("encryption_check_scratch")), c.scratch);
        const u64 scratch = cpu.symbol("encryption_check_scratch");
        // 32-bit code stores the value in two halves, low one first, and nothing else outside the
        // stack.
        EXPECT_EQ(cpu.memory_writes, (std::vector<std::pair<u64, int>>{{scratch, 4}, {scratch + 4, 4}}));
        EXPECT_TRUE(cpu.rdrand.empty()) << "every offer up to the second ready one is taken";
    } else {
        EXPECT_TRUE(r.halted);
        const u64 start = cpu.symbol("verify_encryption_bit_32");
        EXPECT_GE(r.halt_address, start);
        EXPECT_LT(r.halt_address, start + cpu.symbol_size("verify_encryption_bit_32"));
        // A mismatch halts with paging still on: there is no second CR0 write, unlike in the
        // 64-bit check, which restores everything before it halts.
        EXPECT_EQ(cpu.control_writes, (std::vector<control_write>{{0, 0x80000001}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Check32, testing::ValuesIn(check32_cases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr u64 OLD_TABLE = 0x9000;
constexpr u64 NEW_TABLE = 0x2345000;
// Clearing PGE (0x80) for the switch gives 0x1030. LA57 (0x1000) must stay set in every value
// written, since changing it in long mode faults.
constexpr u64 CR4_AT_CALL_64 = 0x10B0; // PAE, PGE, PSE... and LA57 stays as found
constexpr u64 CBIT_51 = 1ull << 51;

struct check64_case {
    const char* name;
    u64 status;
    u64 mask;
    std::vector<rdrand_offer> offers;
    new_tables tables;
    bool checks;
    bool halts;
};

// The check runs only when status and mask agree that encryption is on; either one alone leaves
// every control register untouched. One ready offer is enough here, as RDRAND fills all 64 bits.
const check64_case check64_cases[] = {
    {"not_a_guest", 0, 0, {{true, 5}}, new_tables::wrong_low_half, false, false},
    // Status read but SEV inactive: the mask stayed 0.
    {"status_without_mask", 0x6, 0, {{true, 5}}, new_tables::wrong_low_half, false, false},
    {"mask_without_status", 0, CBIT_51, {{true, 5}}, new_tables::wrong_low_half, false, false},
    {"right_bit", 0x3, CBIT_51, {{true, 0xFEDCBA9876543210}}, new_tables::right, true, false},
    {"rdrand_retried", 0x7, CBIT_51, {{false, 0}, {false, 0}, {true, 0x5555AAAA5555AAAA}}, new_tables::right, true,
     false},
    {"wrong_low_half", 0x1, CBIT_51, {{true, 0xFEDCBA9876543210}}, new_tables::wrong_low_half, true, true},
    {"wrong_high_half", 0x1, CBIT_51, {{true, 0xFEDCBA9876543210}}, new_tables::wrong_high_half, true, true},
};

class Check64 : public testing::TestWithParam<check64_case> {};

TEST_P(Check64, ReadsBackThroughTheNewTables)
{
    const auto& c = GetParam();
    image_cpu cpu(image_cpu::mode::long64, IMAGE_BASE);
    cpu.write64(cpu.symbol("sev_status_bits"), c.status);
    cpu.write64(cpu.symbol("memory_encryption_mask"), c.mask);
    cpu.rdrand.assign(c.offers.begin(), c.offers.end());
    cpu.cr0 = 0x80050033;
    cpu.cr3 = OLD_TABLE;
    cpu.cr4 = CR4_AT_CALL_64;
    // In force from the write of the new table to the write of the old one, so the read back has
    // to fall between the two.
    model_new_tables(cpu, c.tables, [](const image_cpu& x) { return x.cr3 == NEW_TABLE; });

    const auto r = cpu.call("verify_encryption_bit_64", NEW_TABLE);
    EXPECT_EQ(cpu.cr3, OLD_TABLE);
    EXPECT_EQ(cpu.cr4, CR4_AT_CALL_64);
    if (!c.checks) {
        ASSERT_TRUE(r.returned);
        // The table address passed in comes back in RAX whether or not the check ran, so the
        // caller can go on using it.
        EXPECT_EQ(r.rax, NEW_TABLE);
        EXPECT_TRUE(cpu.saved_registers_kept());
        EXPECT_TRUE(cpu.control_writes.empty());
        EXPECT_EQ(cpu.rdrand_executed, 0);
        EXPECT_TRUE(cpu.memory_writes.empty()) << "only the stack is written";
        return;
    }
    // Global pages off for the switch, the new table, then both restored.
    EXPECT_EQ(cpu.control_writes, (std::vector<control_write>{{4, CR4_AT_CALL_64 & ~0x80ull},
                                                              {3, NEW_TABLE},
                                                              {3, OLD_TABLE},
                                                              {4, CR4_AT_CALL_64}}));
    if (!c.halts) {
        ASSERT_TRUE(r.returned);
        EXPECT_TRUE(r.stack_balanced);
        EXPECT_EQ(r.rax, NEW_TABLE);
        EXPECT_TRUE(cpu.saved_registers_kept());
        // The ready offer is the last one in each row that gets here, so its value is the one that
        // must have been stored.
        EXPECT_EQ(cpu.read64(cpu.symbol("encryption_check_scratch")), c.offers.back().value);
        EXPECT_EQ(cpu.memory_writes,
                  (std::vector<std::pair<u64, int>>{{cpu.symbol("encryption_check_scratch"), 8}}));
        EXPECT_TRUE(cpu.rdrand.empty());
    } else {
        EXPECT_TRUE(r.halted);
        EXPECT_EQ(r.rsp, 0xFFFFFFFFFFFFF000);
        const u64 start = cpu.symbol("verify_encryption_bit_64");
        EXPECT_GE(r.halt_address, start);
        EXPECT_LT(r.halt_address, start + cpu.symbol_size("verify_encryption_bit_64"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Check64, testing::ValuesIn(check64_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up state is written before the image moves (the 32-bit check's
// scratch word, the status and mask, the CPUID table copy and its maxima,
// the protocol level): the move copies only the initialised data, so all
// of it must lie in the early data.
TEST(StartupState, LiesInTheEarlyData)
{
    // No code runs here; the processor only serves to look up symbols in the loaded image.
    image_cpu cpu(image_cpu::mode::long64, IMAGE_BASE);
    const u64 start = cpu.symbol("early_data_start"), end = cpu.symbol("early_data_end");
    for (const char* name : {"encryption_check_scratch", "sev_status_bits", "memory_encryption_mask",
                             "ghcb_protocol_level", "_ZN4boot17cpuid_table_imageE", "_ZN4boot18cpuid_max_standardE",
                             "_ZN4boot20cpuid_max_hypervisorE", "_ZN4boot18cpuid_max_extendedE"}) {
        const u64 a = cpu.symbol(name);
        EXPECT_GE(a, start) << name;
        // The end is exclusive, so an object may finish exactly on it. Checking the start alone
        // would pass one that straddles the end and is only partly moved.
        EXPECT_LE(a + cpu.symbol_size(name), end) << name;
    }
    EXPECT_EQ(cpu.symbol_size("_ZN4boot17cpuid_table_imageE"), 0xC10u);
    // The 64-bit check accesses the word as 8 bytes; aligned, it never straddles a cache line or a
    // page.
    EXPECT_EQ(cpu.symbol("encryption_check_scratch") % 8, 0u);
}

} // namespace
