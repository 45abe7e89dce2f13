// Port I/O through the GHCB handler: the exit information word, the value
// forms (IN merges into RAX, OUT masks it), the string forms through the
// shared buffer with their count, direction and REP, and where RIP goes.
#include "support/vc_fixture.h"

#include <deque>

namespace vc_testing {
namespace {

// A device on the simulated bus: answers reads from a queue (else a
// pattern of the port), records writes.
class scripted_port : public sim::port_device {
public:
    std::deque<u32> reads;
    std::vector<std::pair<int, u32>> writes; // width, value

    u32 read(u16 port, int width) override
    {
        // With an empty queue the value depends on the port: 0x60 gives 0xC3C3C3A3, of which a
        // one-byte read returns 0xA3.
        u32 v = reads.empty() ? 0xC3C3C3C3u ^ port : reads.front();
        if (!reads.empty())
            reads.pop_front();
        // Width 4 is returned whole because shifting a 32-bit value by 32 is undefined; for width
        // 2 the mask is 0xFFFF.
        return width == 4 ? v : v & ((1u << (8 * width)) - 1);
    }
    void write(u16, int width, u32 value) override { writes.emplace_back(width, value); }
};

class port_io : public vc_machine {
protected:
    void SetUp() override
    {
        vc_machine::SetUp();
        sim::attach(0x60, 0x10, &device);
        sim::attach(0x3F8, 8, &device);
    }
    const sim::vc_exits::io_exit& only_exit()
    {
        EXPECT_EQ(sim::vc().io.size(), 1u);
        // A failed EXPECT does not stop the function, so an empty log still needs an object to
        // refer to; the static one outlives the call.
        static sim::vc_exits::io_exit none{};
        return sim::vc().io.empty() ? none : sim::vc().io.back();
    }
    u8* data(u64 address, u64 n = 1) { return sim::host(address, n); }
    scripted_port device;
};

// Exit information: bit 0 IN, 2 string, 3 REP, 4-6 data size 8/16/32,
// 7-9 address size 16/32/64, 12:10 segment, 31:16 port.
struct info_case {
    const char* name;
    std::vector<u8> instruction;
    u64 rdx;
    u64 exit_info_1;
    u64 length;
};

class exit_information : public port_io, public ::testing::WithParamInterface<info_case> {};

TEST_P(exit_information, FollowsTheInstruction)
{
    const auto& c = GetParam();
    frame.rdx = c.rdx;
    // A count of 1 lets the REP string rows finish in one exit, so RIP passes the instruction
    // there as in the other rows.
    frame.rcx = 1;
    frame.rsi = frame.rdi = DATA + 0x100;
    ASSERT_FALSE(vc(c.instruction, 0x7B));
    EXPECT_EQ(only_exit().exit_info_1, c.exit_info_1) << std::hex << only_exit().exit_info_1;
    EXPECT_EQ(frame.rip, CODE + c.length);
}

// RepOutsbIsStringAndRep adds up as string 0x4, REP 0x8, 8-bit data 0x10, 64-bit addresses 0x200
// and segment 3 (DS) 0xC00, which makes 0xE1C below port 0x60. REX.W does not widen the data
// beyond 32 bits, and RDX supplies no more than its low 16 bits as the port. Either repeat prefix
// sets the REP bit even on a plain IN or OUT.
const info_case infos[] = {
    {"InAlImmediate", {0xE4, 0x64}, 0, 0x00640211, 2},
    {"InEaxImmediate", {0xE5, 0x60}, 0, 0x00600241, 2},
    {"InAxImmediate", {0x66, 0xE5, 0x60}, 0, 0x00600221, 3},
    {"OutImmediateAl", {0xE6, 0x61}, 0, 0x00610210, 2},
    {"OutImmediateEax", {0xE7, 0x61}, 0, 0x00610240, 2},
    {"InAlDx", {0xEC}, 0xFFFF03F8, 0x03F80211, 1},
    {"InEaxDxWithRexW", {0x48, 0xED}, 0x3F8, 0x03F80241, 2},
    {"OutDxAx", {0x66, 0xEF}, 0x3F8, 0x03F80220, 2},
    {"OutDxAl", {0xEE}, 0x3FD, 0x03FD0210, 1},
    {"InsbUsesEs", {0x6C}, 0x60, 0x00600215, 1},
    {"InswUsesEs", {0x66, 0x6D}, 0x60, 0x00600225, 2},
    {"OutsdUsesDs", {0x6F}, 0x60, 0x00600E44, 1},
    {"RepOutsbIsStringAndRep", {0xF3, 0x6E}, 0x60, 0x00600E1C, 2},
    {"AddressSize32", {0x67, 0x6C}, 0x60, 0x00600115, 2},
    {"RepPrefixOnAPlainIn", {0xF3, 0xEC}, 0x60, 0x00600219, 2},
    {"RepnePrefixOnAPlainOut", {0xF2, 0xEE}, 0x60, 0x00600218, 2},
};
INSTANTIATE_TEST_SUITE_P(forms, exit_information, ::testing::ValuesIn(infos),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(port_io, InAlMergesTheLowByte)
{
    device.reads = {0xFFFFFF5A};
    sim::vc().garbage_upper_half = 0xFFFFFFFF;
    sim::vc().garbage_above_data = true;
    frame.rax = 0x1122334455667788ull;
    frame.rdx = 0x3F8;
    ASSERT_FALSE(vc({0xEC}, 0x7B));
    // The low byte alone is replaced, as a write to AL does; the garbage above the data must not
    // reach the 0x77 next to it.
    EXPECT_EQ(frame.rax, 0x112233445566775Aull);
    EXPECT_EQ(only_exit().rax, 0u) << "IN sends RAX 0";
}

TEST_F(port_io, InAxMergesTheLowWord)
{
    device.reads = {0xBEEF};
    sim::vc().garbage_above_data = true;
    frame.rax = 0x1122334455667788ull;
    frame.rdx = 0x3F8;
    ASSERT_FALSE(vc({0x66, 0xED}, 0x7B));
    EXPECT_EQ(frame.rax, 0x112233445566BEEFull);
}

TEST_F(port_io, InEaxLeavesTheUpperHalfZero)
{
    device.reads = {0xCAFEF00D};
    sim::vc().garbage_upper_half = 0xFFFFFFFF;
    frame.rax = 0x1122334455667788ull;
    frame.rdx = 0x3F8;
    ASSERT_FALSE(vc({0xED}, 0x7B));
    // A 32-bit register write clears bits 63:32, so unlike the AL and AX forms nothing of the old
    // RAX survives.
    EXPECT_EQ(frame.rax, 0x00000000CAFEF00Dull);
}

TEST_F(port_io, OutDxAxSendsOnlyTheLowWord)
{
    frame.rax = 0x1122334455667788ull;
    frame.rdx = 0x3F8;
    ASSERT_FALSE(vc({0x66, 0xEF}, 0x7B));
    EXPECT_EQ(only_exit().rax, 0x7788u);
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0], std::make_pair(2, 0x7788u));
}

TEST_F(port_io, OutAlAndOutEaxSendTheirSize)
{
    frame.rax = 0x1122334455667788ull;
    ASSERT_FALSE(vc({0xE6, 0x61}, 0x7B));
    // The log holds two exits by the end, so back() is used in place of only_exit(), which expects
    // exactly one.
    EXPECT_EQ(sim::vc().io.back().rax, 0x88u);
    ASSERT_FALSE(vc({0xE7, 0x61}, 0x7B));
    EXPECT_EQ(sim::vc().io.back().rax, 0x55667788u);
}

TEST_F(port_io, RepInswOf1500TakesTwoExits)
{
    for (u32 i = 0; i < 1500; ++i)
        device.reads.push_back(0x1000 + i);
    frame.rcx = 1500;
    frame.rdi = DATA;
    frame.rdx = 0x60;
    // place() runs once and again() twice, so the second run continues from the registers the
    // first one left, as a processor would when it restarts the instruction.
    place({0xF3, 0x66, 0x6D});

    ASSERT_FALSE(again(0x7B));
    // The buffer takes 2032 bytes, or 1016 words, which leaves 1500 - 1016 = 484 for the second
    // run. RDI grows by 2032 and then by 968, to DATA + 3000.
    EXPECT_EQ(sim::vc().io.back().exit_info_2, 1016u);
    EXPECT_EQ(frame.rcx, 484u);
    EXPECT_EQ(frame.rdi, DATA + 2032);
    EXPECT_EQ(frame.rip, CODE) << "runs again for the rest";

    ASSERT_FALSE(again(0x7B));
    EXPECT_EQ(sim::vc().io.back().exit_info_2, 484u);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rdi, DATA + 3000);
    EXPECT_EQ(frame.rip, CODE + 3);
    for (u32 i = 0; i < 1500; ++i)
        ASSERT_EQ(load_le<u16>(data(DATA + 2 * i, 2)), 0x1000 + i) << "element " << i;
}

TEST_F(port_io, OutsbWithoutRepMovesOneByte)
{
    *data(DATA + 0x10) = 0xA7;
    // Without REP, RCX is no count: one element moves and the 7 must stay.
    frame.rcx = 7;
    frame.rsi = DATA + 0x10;
    frame.rdx = 0x60;
    ASSERT_FALSE(vc({0x6E}, 0x7B));
    EXPECT_EQ(only_exit().exit_info_2, 1u);
    EXPECT_EQ(only_exit().sent, std::vector<u8>{0xA7});
    EXPECT_EQ(frame.rsi, DATA + 0x11);
    EXPECT_EQ(frame.rcx, 7u);
    EXPECT_EQ(frame.rip, CODE + 1);
}

TEST_F(port_io, RepOutsbBackwardsSendsDescendingAddresses)
{
    data(DATA + 0x100, 3)[0] = 0x01;
    data(DATA + 0x100, 3)[1] = 0x02;
    data(DATA + 0x100, 3)[2] = 0x03;
    frame.rflags |= FLAGS_DF;
    frame.rcx = 3;
    // RSI starts at the highest byte and drops by 1 per element: 0x102, 0x101, 0x100, then 0xFF,
    // one below the last byte sent.
    frame.rsi = DATA + 0x102;
    frame.rdx = 0x60;
    ASSERT_FALSE(vc({0xF3, 0x6E}, 0x7B));
    EXPECT_EQ(only_exit().sent, (std::vector<u8>{0x03, 0x02, 0x01}));
    EXPECT_EQ(frame.rsi, DATA + 0xFF);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rip, CODE + 2);
    ASSERT_EQ(device.writes.size(), 3u);
    EXPECT_EQ(device.writes[0].second, 0x03u);
}

TEST_F(port_io, RepInsdBackwardsFillsDescendingAddresses)
{
    device.reads = {0x11111111, 0x22222222};
    frame.rflags |= FLAGS_DF;
    frame.rcx = 2;
    // The two dwords go to 0x204 and 0x200, each stored in normal byte order; RDI then stops 4
    // below the second, at 0x1FC.
    frame.rdi = DATA + 0x204;
    frame.rdx = 0x60;
    ASSERT_FALSE(vc({0xF3, 0x6D}, 0x7B));
    EXPECT_EQ(load_le<u32>(data(DATA + 0x204, 4)), 0x11111111u);
    EXPECT_EQ(load_le<u32>(data(DATA + 0x200, 4)), 0x22222222u);
    EXPECT_EQ(frame.rdi, DATA + 0x1FC);
}

TEST_F(port_io, RepWithSixtyFourBitAddressesCountsTheWholeRcx)
{
    // 2^32 elements: the low half of RCX is 0, yet the count is not.
    frame.rcx = 0x100000000ull;
    frame.rsi = DATA;
    frame.rdx = 0x60;
    ASSERT_FALSE(vc({0xF3, 0x6E}, 0x7B));
    EXPECT_EQ(only_exit().exit_info_2, 2032u) << "a full buffer per exit";
    // At one byte per element a full buffer takes 2032 off RCX. The rest is not 0, so RIP stays
    // and the instruction runs again.
    EXPECT_EQ(frame.rcx, 0x100000000ull - 2032);
    EXPECT_EQ(frame.rsi, DATA + 2032);
    EXPECT_EQ(frame.rip, CODE);
}

TEST_F(port_io, RepWithThirtyTwoBitAddressesCountsEcx)
{
    frame.rcx = 0x0000000500000003ull;
    frame.rsi = DATA;
    frame.rdx = 0x60;
    ASSERT_FALSE(vc({0x67, 0xF3, 0x6E}, 0x7B));
    EXPECT_EQ(only_exit().exit_info_2, 3u);
    // ECX goes from 3 to 0 while the 5 in the upper half stays; testing all of RCX for 0 would
    // keep RIP at CODE.
    EXPECT_EQ(frame.rcx, 0x0000000500000000ull);
    EXPECT_EQ(frame.rip, CODE + 3) << "ECX reached 0: complete, no endless retry";
}

TEST_F(port_io, PrefixedStringInstructionSkipsEveryPrefix)
{
    frame.rcx = 1;
    frame.rsi = DATA;
    frame.rdx = 0x60;
    // emulation prefix, segment override, REP, operand size.
    ASSERT_FALSE(vc({0x0F, 0x0B, 'x', 'e', 'n', 0x2E, 0xF3, 0x66, 0x6F}, 0x7B));
    // Nine bytes: five for the emulation prefix, three for the other prefixes and one for the
    // opcode 0x6F.
    EXPECT_EQ(frame.rip, CODE + 9);
    EXPECT_EQ(only_exit().exit_info_2, 1u);
}

} // namespace
} // namespace vc_testing
