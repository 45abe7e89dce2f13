// The setup part of bootimage run in a CPU emulator: the entry's stack
// cases, the missing end signature, the hand-over to the 32-bit entry,
// a BIOS that changes every register it may, the A20 line, the stack's
// deepest use and the CPU check's halt.
#include "emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace setup_testing {
namespace {

// The part is loaded at segment 0x1000, so an offset in it becomes a linear address by adding
// BASE: offset 0x4660 lies at 0x14660.
constexpr u16 SEG = 0x1000;
constexpr u32 BASE = u32(SEG) * 16;

// Answers for a processor that passes the CPU check. Long mode is bit 29 of EDX in leaf 0x80000001
// and SSE2 is bit 26 of EDX in leaf 1; the two failing-CPU tests at the end each take away one of
// these and leave the other in place.
void good_cpu()
{
    sim::set_cpuid(0, 0, {0xD, 0x756E6547, 0x6C65746E, 0x49656E69}); // GenuineIntel
    sim::set_cpuid(1, 0, {0x000306A9, 0, 0x00000201, 0x07008171});
    sim::set_cpuid(7, 0, {0, 0, 0, 0});
    sim::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    sim::set_cpuid(0x80000001, 0, {0, 0, 0, 1u << 29});
}

class emulated_setup : public ::testing::Test {
protected:
    // Also called by hand inside loops, where it gives each case a new emulator without the
    // registers and memory of the case before. The simulator is reset first, because a reset after
    // good_cpu() could lose the processor just described.
    void SetUp() override
    {
        sim::reset();
        good_cpu();
        auto part = built_setup_part();
        ASSERT_EQ(part.size(), 0x5000u) << "bootimage not built";
        emu = std::make_unique<setup_emulator>(part);
        emu->segment = SEG;
        emu->load();
        emu->header<u16>(0x1FA, 0x0F04); // keep the screen as it is
    }
    // The heap end counts only together with bit 7 of the flag byte at 0x211, so both are written.
    // The field holds an offset 0x200 below the real end: 0x9000 stands for 0x9200.
    void heap(u16 setup_heap_end)
    {
        emu->header<u8>(0x211, 0x81);
        emu->header<u16>(0x224, setup_heap_end);
    }
    u8 page_byte(u32 offset) { return *emu->memory.at(BASE + setup_symbol("_ZN4boot7rm_pageE") + offset); }
    std::unique_ptr<setup_emulator> emu;
};

TEST_F(emulated_setup, symbols_of_the_link_are_where_the_layout_says)
{
    EXPECT_EQ(setup_symbol("rm_entry"), 0x26Cu);
    u32 page = setup_symbol("_ZN4boot7rm_pageE");
    EXPECT_GE(page, 0x4660u);
    EXPECT_LE(page + 4096, 0x59E0u);
}

TEST(setup_part, bytes_at_the_boot_protocol_offsets)
{
    auto part = built_setup_part();
    ASSERT_EQ(part.size(), 0x5000u);
    // A short jump counts from the next instruction: 0x202 + 0x6A = 0x26C, so moving rm_entry
    // changes this byte too.
    EXPECT_EQ(part[0x200], 0xEB);
    EXPECT_EQ(part[0x201], 0x6A) << "short jump to 0x26C";
    EXPECT_EQ(part[0x26C], 0x8C) << "the entry's first instruction: mov from DS";
    // The compatibility entry table the image builder writes: the IA-32
    // entry (type 1, size 8, machine 0x014C, its RVA), then the end mark;
    // the setup program leaves the rest of its place zero.
    EXPECT_EQ(part[0x4000], 1);
    EXPECT_EQ(part[0x4001], 8);
    EXPECT_EQ(part[0x4002] | part[0x4003] << 8, 0x014C);
    for (u32 a = 0x4008; a < 0x4020; ++a)
        ASSERT_EQ(part[a], 0) << "behind the compatibility entry table";
    u16 version_offset = u16(part[0x20E] | part[0x20F] << 8);
    EXPECT_EQ(version_offset + 0x200u, 0x44C0u);
    auto version_end = std::find(part.begin() + 0x44C0, part.begin() + 0x45C0, 0);
    EXPECT_NE(version_end, part.begin() + 0x45C0) << "version text ends inside its 256 bytes";
    EXPECT_EQ(part[0x4658], 0x55);
    EXPECT_EQ(part[0x4659], 0xAA);
    EXPECT_EQ(part[0x465A], 0x5A);
    EXPECT_EQ(part[0x465B], 0x5A);
    // The file ends at 0x5000 but the zero-initialised data goes on to 0x59E0, so the image cannot
    // supply all its zeros and the entry has to clear the range itself.
    for (u32 a = 0x465C; a < 0x5000; ++a)
        ASSERT_EQ(part[a], 0) << std::hex << a;
}

struct stack_case {
    const char* name;
    bool same_ss;
    u16 sp;
    bool heap_flag;
    u16 setup_heap_end;
    u16 expected_sp; // at the entry, before rm_main's return address
};

// A matching SS keeps its stack pointer, cut down to a multiple of 4, with 0 becoming 0xFFFC. With
// another SS the stack is the heap end plus 0x200, but not lower than 0x59E0 + 0x400 = 0x5DE0:
// 0x9000 gives 0x9200, 0x5BE4 gives 0x5DE4, and 0x5400 would give 0x5600 and so falls back to
// 0x5DE0. 0xFE00 + 0x200 overflows 16 bits and ends at 0xFFFC.
const stack_case stack_cases[] = {
    {"same_ss_rounds_down", true, 0x8003, false, 0, 0x8000},
    {"same_ss_zero_becomes_fffc", true, 0x0000, false, 0, 0xFFFC},
    {"other_ss_without_heap_above_the_data", false, 0x1234, false, 0, 0x5DE0},
    {"other_ss_heap_sum_carries", false, 0x1234, true, 0xFE00, 0xFFFC},
    {"other_ss_heap_stays_inside_the_reserve", false, 0x1234, true, 0x9000, 0x9200},
    // A heap end whose reserve ends below the no-heap stack would put the
    // stack into the zero-initialised data (the boot parameter page).
    {"other_ss_heap_end_inside_the_data", false, 0x1234, true, 0x5000, 0x5DE0},
    {"other_ss_heap_end_below_the_data_end", false, 0x1234, true, 0x5400, 0x5DE0},
    {"other_ss_heap_end_zero", false, 0x1234, true, 0x0000, 0x5DE0},
    {"other_ss_heap_reserve_ends_at_the_no_heap_stack", false, 0x1234, true, 0x5BE0, 0x5DE0},
    {"other_ss_heap_reserve_just_above_the_no_heap_stack", false, 0x1234, true, 0x5BE4, 0x5DE4},
};

TEST_F(emulated_setup, entry_stack_cases)
{
    u32 rm_main = setup_symbol("rm_main");
    ASSERT_NE(rm_main, 0u);
    for (auto& c : stack_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.heap_flag)
            heap(c.setup_heap_end);
        // Stopping on the first instruction of rm_main shows the stack as the entry built it,
        // before the function pushes anything of its own.
        emu->stop_at = rm_main;
        ASSERT_EQ(emu->run(c.same_ss ? SEG : 0x3000, c.sp, 0xABCD), run_end::stop_address) << emu->error;
        auto r = emu->registers();
        EXPECT_EQ(r.ss, SEG);
        EXPECT_EQ(r.cs, SEG) << "CS equals DS after the far return";
        // The call has pushed a 4-byte return address, so 0x8000 shows as 0x7FFC. The inner cast
        // keeps the difference to 16 bits, and the outer one demands a zero upper half of ESP.
        EXPECT_EQ(r.esp, u32(u16(c.expected_sp - 4))) << "zero-extended, minus the return address";
        EXPECT_TRUE(r.eflags & 0x200) << "interrupts on";
        EXPECT_FALSE(r.eflags & 0x400);
    }
}

TEST_F(emulated_setup, entry_clears_the_dirty_zero_initialised_data)
{
    // A loader need not hand over cleared memory, so the range is filled with garbage first. The
    // stop at rm_main comes before the main program can store its own values there.
    std::memset(emu->memory.at(BASE + 0x4660), 0xCC, 0x59E0 - 0x4660);
    emu->stop_at = setup_symbol("rm_main");
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::stop_address);
    for (u32 a = 0x4660; a < 0x59E0; ++a)
        ASSERT_EQ(*emu->memory.at(BASE + a), 0) << std::hex << a;
}

TEST_F(emulated_setup, missing_signature_prints_bel_and_the_message_only)
{
    // Zeroing the four bytes 55 AA 5A 5A makes the entry take its error path. Seeing no vector but
    // 0x10 shows that no probe ran before the halt.
    emu->memory.write<u32>(BASE + 0x4658, 0);
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::halted) << emu->error;
    EXPECT_EQ(emu->pc.screen, "\aNo setup signature found...\r\n");
    for (auto& c : emu->pc.calls)
        EXPECT_EQ(c.vector, 0x10);
}

TEST_F(emulated_setup, hand_over_state)
{
    heap(0xFE00);
    emu->cmdline("root=/dev/sda quiet");
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::entry32) << emu->error;
    auto r = emu->registers();
    u32 page = BASE + setup_symbol("_ZN4boot7rm_pageE");
    EXPECT_EQ(r.eip, 0x100000u);
    // Selectors are offsets into the descriptor table: 0x10 is descriptor 2 (code), 0x18
    // descriptor 3 (data) and 0x20 descriptor 4 (task state). Five descriptors of 8 bytes give the
    // limit 0x27 checked below.
    EXPECT_EQ(r.cs, 0x10);
    for (u16 s : {r.ds, r.es, r.fs, r.gs, r.ss})
        EXPECT_EQ(s, 0x18);
    EXPECT_EQ(r.esi, page);
    EXPECT_EQ(r.tr, 0x20);
    EXPECT_EQ(r.ldtr, 0);
    EXPECT_EQ(r.eax, 0x100000u);
    EXPECT_EQ(r.ecx | r.edx | r.ebx | r.ebp | r.edi, 0u);
    EXPECT_GT(r.esp, BASE + 0x5A00);
    EXPECT_LE(r.esp, BASE + 0xFFF0) << "the setup stack, made linear";
    // The mask keeps bit 31 (paging) and bit 0 (protection), so the result 1 means protection on
    // and paging off.
    EXPECT_EQ(r.cr0 & 0x80000001u, 1u) << "protected, no paging";
    EXPECT_EQ(r.idt_limit, 0u);
    EXPECT_EQ(r.idt_base, 0u);
    EXPECT_EQ(r.gdt_limit, 0x27u);
    EXPECT_EQ(r.gdt_base, BASE + setup_symbol("_ZN4boot13rm_switch_gdtE"));
    EXPECT_FALSE(r.eflags & 0x200) << "interrupts off";
    // The page: the header copy and the probes' results.
    for (u32 o = 0x1F1; o < 0x26C; ++o)
        if (o != 0x1FA) { // requested_video_mode is written back
            ASSERT_EQ(page_byte(o), *emu->memory.at(BASE + o)) << std::hex << o;
        }
    EXPECT_EQ(page_byte(0x1E8), 2) << "memory map entries";
    EXPECT_EQ(page_byte(0x007), 80) << "text columns";
    EXPECT_EQ(page_byte(0x00E), 25) << "text rows";
    EXPECT_EQ(emu->pc.screen, "") << "quiet";
    // NMI off, the interrupt controllers masked.
    bool nmi_off = false;
    // Bit 7 of a write to port 0x70 blocks NMIs. The interrupt descriptor table is empty at the
    // switch, so an NMI arriving then would have no handler.
    for (auto& a : sim::port_trace())
        nmi_off |= a.write && a.port == 0x70 && a.value == 0x80;
    EXPECT_TRUE(nmi_off);
}

// A loader's heap end inside the program's data: the stack stays above it,
// and the page reaches the 32-bit entry as the probes wrote it.
TEST_F(emulated_setup, low_heap_end_leaves_the_page_intact)
{
    // With 0x200 added these give 0x5200 and 0x5600, both inside the data from 0x4660 to 0x59E0.
    // The run uses another SS, so a stack placed there would overwrite the page while the probes
    // fill it.
    for (u16 heap_end : {0x5000, 0x5400}) {
        SCOPED_TRACE(heap_end);
        SetUp();
        heap(heap_end);
        emu->cmdline("quiet");
        ASSERT_EQ(emu->run(0x3000, 0x1234), run_end::entry32) << emu->error;
        EXPECT_GE(emu->registers().esp, BASE + 0x59E0) << "the stack lies above the zero-initialised data";
        for (u32 o = 0x1F1; o < 0x26C; ++o)
            if (o != 0x1FA) {
                ASSERT_EQ(page_byte(o), *emu->memory.at(BASE + o)) << std::hex << o;
            }
        EXPECT_EQ(page_byte(0x1E8), 2) << "memory map entries";
        EXPECT_EQ(page_byte(0x007), 80) << "text columns";
        EXPECT_EQ(page_byte(0x00E), 25) << "text rows";
    }
}

TEST_F(emulated_setup, bios_changing_every_register_leaves_the_caller_intact)
{
    heap(0xFE00);
    emu->cmdline("earlyprintk=serial debug");
    // Values the compiler keeps in registers across a BIOS call now survive only if the call
    // wrapper saves them. The debug notice and the disk add more such calls to the run.
    emu->pc.script.clobber_everything = true;
    emu->pc.script.disks = {{0x80}};
    emu->pc.script.disks[0].first_sector.assign(512, 0);
    emu->pc.script.disks[0].first_sector[0x1B8] = 0x78;
    emu->pc.script.disks[0].first_sector[0x1FE] = 0x55;
    emu->pc.script.disks[0].first_sector[0x1FF] = 0xAA;
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::entry32) << emu->error;
    EXPECT_EQ(emu->pc.screen, "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n");
    EXPECT_EQ(page_byte(0x1E8), 2);
    EXPECT_EQ(page_byte(0x290), 0x78) << "disk signature";
    EXPECT_EQ(page_byte(0x1EA), 1);
    EXPECT_EQ(page_byte(0x1E9), 1) << "one EDD record";
    auto r = emu->registers();
    EXPECT_EQ(r.esi, BASE + setup_symbol("_ZN4boot7rm_pageE"));
}

TEST_F(emulated_setup, a20_off_is_turned_on_through_the_keyboard_controller)
{
    // With the line off, address bit 20 is forced to zero and the entry at 0x100000 would fall on
    // address 0. Refusing the BIOS service forces the next method.
    emu->memory.a20 = false;
    emu->pc.script.a20_service = false;
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::entry32) << emu->error;
    EXPECT_TRUE(emu->memory.a20);
    EXPECT_EQ(emu->kbc.data, std::vector<u8>{0xDF});
}

TEST_F(emulated_setup, a20_through_the_fast_gate_without_a_controller)
{
    emu->memory.a20 = false;
    emu->pc.script.a20_service = false;
    emu->kbc.present = false;
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::entry32) << emu->error;
    EXPECT_TRUE(emu->memory.a20);
    EXPECT_EQ(emu->fast_a20.value & 0x03, 0x02);
}

TEST_F(emulated_setup, stack_watermark_stays_well_inside_one_kib)
{
    // SS != DS without heap: the stack is the 1 KiB above the data. Fill it,
    // run a print-heavy boot (debug notice, disk probe, video menu), and
    // find the deepest byte written.
    constexpr u32 top = 0x5DE0, bottom = 0x59E0;
    // The entry clears up to 0x59E0 exclusive, so this pattern just above the data survives until
    // the stack overwrites it.
    std::memset(emu->memory.at(BASE + bottom), 0xA5, top - bottom);
    emu->cmdline("debug");
    emu->header<u16>(0x1FA, 0xFFFD);
    for (char c : std::string("\r\r"))
        emu->pc.script.later_keys.push_back(u8(c));
    ASSERT_EQ(emu->run(0x3000, 0x1234), run_end::entry32) << emu->error;
    u32 deepest = top;
    // Searching upwards from the bottom, the first changed byte is the deepest one: a hit at
    // 0x5C00 would mean 0x5DE0 - 0x5C00 = 480 bytes used. With no hit the result is 0.
    for (u32 a = bottom; a < top; ++a)
        if (*emu->memory.at(BASE + a) != 0xA5) {
            deepest = a;
            break;
        }
    u32 used = top - deepest;
    RecordProperty("stack_bytes_used", int(used));
    std::printf("deepest stack use from the entry: %u bytes of 1024\n", used);
    EXPECT_LT(used, 640u) << "with room for the BIOS's own use of the stack";
    // Proves that the menu was really drawn; without it the measured depth would not stand for a
    // print-heavy boot.
    EXPECT_NE(emu->pc.screen.find("Mode: Resolution:  Type: "), std::string::npos);
}

TEST_F(emulated_setup, cpu_without_long_mode_prints_and_halts)
{
    sim::set_cpuid(0x80000001, 0, {0, 0, 0, 0});
    heap(0xFE00);
    emu->cmdline("quiet");
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::halted) << emu->error;
    EXPECT_EQ(emu->pc.screen, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
}

TEST_F(emulated_setup, cpu_without_sse2_names_the_feature)
{
    // Only bit 26 goes and the long mode bit stays, so the check gets past the test for a 64-bit
    // processor and must name the missing feature instead.
    sim::set_cpuid(1, 0, {0x000306A9, 0, 0, 0x07008171 & ~(1u << 26)});
    heap(0xFE00);
    emu->cmdline("quiet");
    ASSERT_EQ(emu->run(SEG, 0xFFF0), run_end::halted) << emu->error;
    EXPECT_EQ(emu->pc.screen, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"
                              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
}

} // namespace
} // namespace setup_testing
