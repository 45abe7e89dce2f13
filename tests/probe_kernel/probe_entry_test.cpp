// The probe kernel's entry on its own bytes (the ELF as linked, placed at
// its physical addresses), in an emulated processor left as the EFI stub
// leaves a kernel on firmware with the memory-attribute protocol: long
// mode on an identity map whose pages of the segments the ELF does not mark
// writable are read-only, with CR0.WP on, so that a store into the text
// faults. From its first instruction to its high half it stores into no
// such page, touches the footprint's last byte before anything else, and
// records the flags as it was handed them.
#include "support/emulator.h"
#include "support/payload_support.h"

#include "probe_abi.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using namespace image_test;
using payload_testing::PF_W;
using payload_testing::PT_LOAD;
using payload_testing::segment_view;

constexpr u64 LEVEL4 = 0x10000, LEVEL3 = 0x11000, LEVEL2 = 0x12000; // four directories: 4 GiB
constexpr u64 TABLES_END = 0x16000;
constexpr u64 PAGE = 0x20000; // the boot parameter page, in RSI
constexpr u64 PAGE_2MIB = 2 * MiB, PAGE_4KIB = 0x1000;
constexpr u64 PRESENT = 0x1; // and not writable
constexpr u64 CR0_WP = 1 << 16;
constexpr u64 INSTRUCTION_LIMIT = 1000000;

struct probe_elf {
    payload_testing::bytes file = payload_testing::read_file(PROBE_KERNEL_ELF_PATH);
    std::vector<segment_view> loads;

    probe_elf()
    {
        for (const auto& s : payload_testing::segments(file))
            if (s.type == PT_LOAD)
                loads.push_back(s);
    }

    u64 symbol(const std::string& name) const
    {
        for (const auto& s : payload_testing::symbols(file))
            if (s.name == name)
                return s.value;
        ADD_FAILURE() << PROBE_KERNEL_ELF_PATH << " has no symbol " << name;
        return 0;
    }

    // The physical address of a linked (virtual) one, through its segment.
    u64 physical(u64 address) const
    {
        for (const auto& s : loads)
            if (address >= s.vaddr && address - s.vaddr < s.memsz)
                return s.paddr + (address - s.vaddr);
        ADD_FAILURE() << "no segment holds 0x" << std::hex << address;
        return 0;
    }
};

struct flags_case {
    const char* name;
    u64 rflags;
};

void PrintTo(const flags_case& c, std::ostream* os) { *os << c.name; }

class ProbeEntry : public testing::TestWithParam<flags_case> {};

TEST_P(ProbeEntry, ReachesTheHighHalfOnReadOnlyText)
{
    const probe_elf elf;
    ASSERT_FALSE(elf.loads.empty());
    emulator cpu(emulator::mode::long64);
    ASSERT_TRUE(cpu.ready());

    cpu.map(LEVEL4, TABLES_END - LEVEL4);
    cpu.map(PAGE, PAGE_4KIB);
    cpu.identity_map_2mib(LEVEL4, LEVEL3, LEVEL2, 4 * GiB);
    for (const auto& s : elf.loads) {
        const u64 first = s.paddr & ~(PAGE_4KIB - 1);
        cpu.map(first, (s.paddr + s.memsz + PAGE_4KIB - 1 - first) & ~(PAGE_4KIB - 1));
        cpu.write(s.paddr, elf.file.data() + s.offset, s.filesz);
        if (s.flags & PF_W)
            continue;
        // Segments start on 2 MiB (p_align): a page read-only here holds
        // nothing of a writable segment.
        for (u64 page = s.paddr & ~(PAGE_2MIB - 1); page < s.paddr + s.memsz; page += PAGE_2MIB)
            cpu.put<u64>(LEVEL2 + 8 * (page / PAGE_2MIB), page | LARGE | PRESENT);
    }
    cpu.enter_long_mode(LEVEL4);
    cpu.set(UC_X86_REG_CR0, cpu.reg(UC_X86_REG_CR0) | CR0_WP);
    cpu.set(UC_X86_REG_RSI, PAGE);
    cpu.set(UC_X86_REG_RFLAGS, GetParam().rflags);

    std::vector<std::pair<u64, int>> stores;
    cpu.on_write([&](u64 address, int size) { stores.push_back({address, size}); });
    // No handler: an exception ends the run, with its vector.
    int vector = -1;
    uc_hook exceptions{};
    ASSERT_EQ(uc_hook_add(cpu.engine(), &exceptions, UC_HOOK_INTR,
                          reinterpret_cast<void*>(+[](uc_engine* uc, uint32_t number, void* seen) {
                              *static_cast<int*>(seen) = int(number);
                              uc_emu_stop(uc);
                          }),
                          &vector, 1, 0),
              UC_ERR_OK);

    const u64 entry = elf.physical(elf.symbol("probe_entry"));
    const u64 high = elf.symbol("probe_high"); // reached through the probe's own tables
    const uc_err e = cpu.run(entry, high, INSTRUCTION_LIMIT);
    ASSERT_EQ(e, UC_ERR_OK) << uc_strerror(e);
    ASSERT_EQ(vector, -1) << "exception " << vector << " (14: page fault) at RIP 0x" << std::hex
                          << cpu.reg(UC_X86_REG_RIP);
    ASSERT_EQ(cpu.reg(UC_X86_REG_RIP), high);

    const u64 last = elf.physical(elf.symbol("probe_bss_end") - 1);
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores.front(), (std::pair<u64, int>{last, 1})) << "the footprint's last byte, first";
    const u64 record = elf.physical(elf.symbol("probe_handover"));
    EXPECT_EQ(cpu.get<u64>(record + HANDOVER_FLAGS), GetParam().rflags) << "the flags as handed over";
    EXPECT_EQ(cpu.get<u64>(record + HANDOVER_PAGE), PAGE);
}

// Bit 1 always reads one; the others as a firmware may leave them: every
// status flag, direction and interrupts set, or none.
const flags_case flags_cases[] = {
    {"none_set", 0x002},
    {"status_direction_interrupts_set", 0xED7}, // CF PF AF ZF SF IF DF OF
};

INSTANTIATE_TEST_SUITE_P(Cases, ProbeEntry, testing::ValuesIn(flags_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
