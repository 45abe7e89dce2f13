// The main sequence, the heap end, A20 with its five methods, the
// keyboard-controller drain, and the protected-mode switch.
#include "setup_fixture.h"

#include "setup/rm_main.h"

#include <memory>

namespace setup_testing {
namespace {

using boot::rm_page;

class a20 : public setup_test {
protected:
    // The base class makes the machine first, since both devices are built on its memory and
    // switch its A20 flag. One keyboard controller answers at two ports, data at 0x60 and command
    // or status at 0x64.
    void SetUp() override
    {
        setup_test::SetUp();
        pc->memory.a20 = false;
        kbc = std::make_unique<kbc_device>(pc->memory);
        fast = std::make_unique<fast_a20_device>(pc->memory);
        sim::attach(0x60, 1, kbc.get());
        sim::attach(0x64, 1, kbc.get());
        sim::attach(0x92, 1, fast.get());
        sim::clear_port_trace();
    }
    // Port accesses other than the I/O delay.
    std::vector<sim::port_access> accesses()
    {
        std::vector<sim::port_access> out;
        for (auto& a : sim::port_trace())
            if (a.port != 0x80)
                out.push_back(a);
        return out;
    }
    std::unique_ptr<kbc_device> kbc;
    std::unique_ptr<fast_a20_device> fast;
};

TEST_F(a20, already_on_touches_nothing)
{
    pc->memory.a20 = true;
    EXPECT_EQ(boot::rm_a20_enable(), 0);
    EXPECT_TRUE(accesses().empty());
    EXPECT_EQ(pc->pc.calls.size(), 0u);
}

TEST_F(a20, wrap_test_restores_the_word_and_sees_the_wrap)
{
    pc->memory.write<u32>(0x200, 0x12345678);
    // With the line off, 0x200 and 0x100200 are the same word, so a change to one shows at the
    // other and the result is 0.
    EXPECT_EQ(boot::rm_a20_wrap_test(32), 0);
    EXPECT_EQ(pc->memory.read<u32>(0x200), 0x12345678u);
    pc->memory.a20 = true;
    // Equal values would fool a test that merely compared the two places. It has to change one,
    // look at the other, and then put the old word back.
    pc->memory.write<u32>(0x100200, 0x12345678); // same value at both places
    EXPECT_NE(boot::rm_a20_wrap_test(32), 0);
    EXPECT_EQ(pc->memory.read<u32>(0x200), 0x12345678u);
}

TEST_F(a20, bios_service_suffices)
{
    EXPECT_EQ(boot::rm_a20_enable(), 0);
    EXPECT_EQ(pc->pc.calls_to(0x15), 1);
    EXPECT_TRUE(accesses().empty());
}

TEST_F(a20, keyboard_controller_sequence)
{
    bios().a20_service = false;
    EXPECT_EQ(boot::rm_a20_enable(), 0);
    // Command 0xD1 announces a write to the controller's output port, 0xDF is the byte that opens
    // the line, and 0xFF pulses no output.
    EXPECT_EQ(kbc->commands, (std::vector<u8>{0xD1, 0xFF}));
    EXPECT_EQ(kbc->data, std::vector<u8>{0xDF});
    EXPECT_EQ(fast->value, 0) << "the fast gate was not needed";
}

TEST_F(a20, no_controller_goes_to_the_fast_gate)
{
    bios().a20_service = false;
    kbc->present = false;
    fast->value = 0x01;
    EXPECT_EQ(boot::rm_a20_enable(), 0);
    EXPECT_EQ(fast->value, 0x02) << "bit 0 (reset) cleared, bit 1 set";
    for (auto& a : accesses())
        if (a.write) {
            EXPECT_NE(a.port, 0x60) << "no controller command without a controller";
        }
}

TEST_F(a20, drain_discards_output_and_counts_absent_reads)
{
    EXPECT_EQ(boot::rm_kbc_drain(), 0);
    kbc->present = false;
    sim::clear_port_trace();
    EXPECT_EQ(boot::rm_kbc_drain(), -1);
    int status_reads = 0;
    // The drain must not wait for ever on a controller that is not there: it gives up after 32
    // status reads and returns -1.
    for (auto& a : sim::port_trace())
        status_reads += !a.write && a.port == 0x64;
    EXPECT_EQ(status_reads, 32);
}

TEST(heap_end, rules)
{
    // The lower of heap end + 0x200 and stack pointer - 0x400 wins: 0x9200 against 0x9400 gives
    // 0x9200, while a stack at 0x9400 brings the limit down to 0x9000. For a stack pointer below
    // 0x400 the subtraction would go negative, so the result is 0.
    EXPECT_EQ(boot::rm_heap_end_for(0x9000, 0x9800), 0x9200u);
    EXPECT_EQ(boot::rm_heap_end_for(0x9000, 0xA000), 0x9200u);
    EXPECT_EQ(boot::rm_heap_end_for(0x9000, 0x9400), 0x9000u);
    EXPECT_EQ(boot::rm_heap_end_for(0xFE00, 0x0200), 0u) << "a stack below 1 KiB leaves no heap";
}

class main_sequence : public setup_test {
protected:
    // Called again between cases for a clean machine and header. A20 is on already, so the
    // sequence does not depend on the enable methods. The stack at 0x9800 puts its limit at
    // 0x9400, so the heap end is 0x9000 + 0x200 = 0x9200.
    void SetUp() override
    {
        setup_test::SetUp();
        // A good 64-bit processor.
        sim::set_cpuid(0, 0, {1, 0x756E6547, 0x6C65746E, 0x49656E69});
        sim::set_cpuid(1, 0, {0x306A9, 0, 0, 0x07008171});
        sim::set_cpuid(0x80000000, 0, {0x80000001, 0, 0, 0});
        sim::set_cpuid(0x80000001, 0, {0, 0, 0, 1u << 29});
        pc->memory.a20 = true;
        // The header as a loader left it in the segment.
        u8* seg = pc->segment();
        seg[0x1F1] = 0x27;
        std::memcpy(seg + 0x202, "HdrS", 4);
        store(0x211, u8(0x81));
        store(0x214, u32(0x100000));
        store(0x224, u16(0x9000));
        store(0x212, u16(0x8000));
        store(0x1FA, u16(0x0F04));
        pc->sp = 0x9800;
    }
    // The argument's type sets how many bytes are written, which is why the callers cast. memcpy
    // also copes with odd offsets such as 0x211.
    template <class T> void store(u32 offset, T v) { std::memcpy(pc->segment() + offset, &v, sizeof v); }
    // True after a switch and after an error halt alike, because both end in a halt; the machine's
    // switched flag tells them apart.
    bool run() { return sim::run_until_halt([] { rm_main(); }); }
};

TEST_F(main_sequence, runs_in_order_and_switches)
{
    set_cmdline("debug");
    store(0x228, u32(CMDLINE_ADDRESS));
    EXPECT_TRUE(run());
    EXPECT_TRUE(pc->switched);
    EXPECT_EQ(pc->entry, 0x100000u);
    EXPECT_EQ(pc->page_linear, u32(pc->ds) * 16 + boot::rm_segment_offset(&rm_page));
    EXPECT_EQ(boot::rm_heap_end, 0x9200u);
    EXPECT_EQ(rm_page.header.loader_flags, 0x81);
    EXPECT_EQ(rm_page.header.setup_heap_end, 0x9000);
    EXPECT_EQ(screen().rfind("early console in setup code\r\n", 0), 0u);
    // Interrupt order: debug notice (10h), EC00h, E820h..., E801h, 88h,
    // keyboard, SpeedStep, disks, video.
    std::vector<u32> order;
    // Vector and AX are packed into one number, so function 0xE820 of vector 0x15 reads 0x15E820.
    // Entry 2 is not compared, being a further memory map call.
    for (auto& c : pc->pc.calls)
        if (c.vector == 0x15 || c.vector == 0x16)
            order.push_back(c.vector << 16 | (c.eax & 0xFFFF));
    ASSERT_GE(order.size(), 8u);
    EXPECT_EQ(order[0], 0x15EC00u);
    EXPECT_EQ(order[1], 0x15E820u);
    EXPECT_EQ(order[3], 0x15E801u);
    EXPECT_EQ(order[4], 0x158800u);
    EXPECT_EQ(order[5], 0x160200u);
    EXPECT_EQ(order[6], 0x160305u);
    EXPECT_EQ(order[7], 0x15E980u) << "SpeedStep on family 6";
    // The GDT register: limit 0x27, base the linear address of the table.
    ASSERT_EQ(pc->gdtr.size(), 6u);
    EXPECT_EQ(pc->gdtr[0], 0x27);
    u32 base;
    std::memcpy(&base, pc->gdtr.data() + 2, 4);
    // The base has to be a linear address, because the processor does not add DS to it.
    EXPECT_EQ(base, u32(pc->ds) * 16 + boot::rm_segment_offset(boot::rm_switch_gdt));
    EXPECT_EQ(pc->idtr, std::vector<u8>(6, 0));
}

TEST_F(main_sequence, descriptors_of_the_switch)
{
    // Two empty descriptors, then flat 4 GiB code (0x9B) and data (0x93) counted in 4 KiB units
    // (0xCF), then a task state segment at 0x1000 with limit 0x67. The selectors 0x10, 0x18 and
    // 0x20 depend on this order.
    const u8 expected[40] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0xFF, 0xFF, 0, 0, 0, 0x9B, 0xCF, 0, 0xFF, 0xFF, 0, 0, 0, 0x93, 0xCF, 0,
                             0x67, 0, 0, 0x10, 0, 0x89, 0, 0};
    EXPECT_EQ(std::memcmp(boot::rm_switch_gdt, expected, 40), 0);
}

TEST_F(main_sequence, ancient_loader_warning_and_no_heap)
{
    // Bit 7 is clear, so the heap end at 0x224 must be ignored and the heap stays empty, ending
    // where it starts.
    store(0x211, u8(0x01));
    EXPECT_TRUE(run());
    EXPECT_NE(screen().find("WARNING: Ancient bootloader, some functionality may be limited!\r\n"), std::string::npos);
    EXPECT_EQ(boot::rm_heap_end, boot::RM_HEAP_START);
}

TEST_F(main_sequence, legacy_command_line_protocol)
{
    // An offset below the 0x8000 stored at 0x212 counts from the program's own segment: 0x10000 +
    // 0x100. One above it counts from the old segment 0x9000: 0x90000 + 0x9000 = 0x99000.
    struct {
        u16 offset;
        u32 expected;
    } const cases[] = {{0x0100, 0x10000 + 0x100}, {0x9000, 0x99000}};
    for (auto& c : cases) {
        SetUp();
        store(0x20, u16(0xA33F));
        store(0x22, c.offset);
        EXPECT_TRUE(run());
        EXPECT_EQ(rm_page.header.cmdline_address_low, c.expected);
    }
    SetUp();
    store(0x20, u16(0xA33F));
    store(0x22, u16(0x100));
    store(0x228, u32(0x30000));
    EXPECT_TRUE(run());
    EXPECT_EQ(rm_page.header.cmdline_address_low, 0x30000u) << "a loader's address wins";
}

TEST_F(main_sequence, unsuitable_cpu_halts_with_the_message)
{
    sim::set_cpuid(0x80000001, 0, {0, 0, 0, 0});
    EXPECT_TRUE(run());
    EXPECT_FALSE(pc->switched);
    EXPECT_NE(screen().find("Unable to boot - please use a kernel appropriate for your CPU.\r\n"), std::string::npos);
}

TEST_F(main_sequence, switch_quiets_the_machine)
{
    sim::clear_port_trace();
    EXPECT_TRUE(run());
    std::vector<sim::port_access> tail;
    for (auto& a : sim::port_trace())
        if (a.write && a.port != 0x80)
            tail.push_back(a);
    std::vector<sim::port_access> expected = {
        {true, 1, 0x70, 0x80}, {true, 1, 0xF0, 0}, {true, 1, 0xF1, 0}, {true, 1, 0xA1, 0xFF}, {true, 1, 0x21, 0xFB},
    };
    ASSERT_GE(tail.size(), expected.size());
    EXPECT_EQ(std::vector<sim::port_access>(tail.end() - 5, tail.end()), expected);
    EXPECT_FALSE(sim::cpu().interrupts_enabled);
}

TEST_F(main_sequence, realmode_hook_replaces_cli_and_nmi)
{
    store(0x208, u32(0x12345678));
    sim::clear_port_trace();
    EXPECT_TRUE(run());
    EXPECT_EQ(pc->hook_called_with, 0x12345678u);
    for (auto& a : sim::port_trace())
        EXPECT_NE(a.port, 0x70);
    // The host's hook only records its address, so interrupts still being on proves that the
    // program left cli to the hook.
    EXPECT_TRUE(sim::cpu().interrupts_enabled);
}

} // namespace
} // namespace setup_testing
