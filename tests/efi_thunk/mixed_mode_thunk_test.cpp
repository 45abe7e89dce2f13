// mixed_mode_call as linked into the image, run on an emulated processor
// (unicorn, QEMU's translator): from long mode into the 32-bit firmware
// function of firmware_function.S, in 32-bit protected mode with paging off
// on the firmware's own descriptor tables, and back. The machine is built
// here from the processor's formats: identity page tables, the image's GDT
// and a firmware GDT whose code selector names a 32-bit code segment.
#include "firmware_layout.h"
#include "support/emulator.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" const unsigned char firmware_function_start[], firmware_function_end[];

namespace {

using namespace image_test;

constexpr u64 LEVEL4 = 0x400000, LEVEL3 = 0x401000, LEVEL2 = 0x402000;
constexpr u64 IMAGE_GDT = 0x410000, FIRMWARE_GDT = 0x410100;
constexpr u64 IMAGE_IDT = 0x411000, FIRMWARE_IDT = 0x412000;
constexpr u64 FIRMWARE_FUNCTION = 0x500000;
constexpr u64 RETURN = 0x520000; // a HLT the thunk returns to
constexpr u64 STACK = 0x5F0000;  // RSP at the call: the return address
constexpr u64 FLAGS_IF = 1 << 9, FLAGS_DF = 1 << 10;

// The image's selectors (the entry code's GDT): 0x08 32-bit code, 0x10
// 64-bit code, 0x18 data. The firmware's differ on purpose: 0x08 data,
// 0x10 32-bit code.
constexpr u16 IMAGE_DATA = 0x18;
constexpr u16 FIRMWARE_CODE = 0x10, FIRMWARE_DATA = 0x08;
constexpr u64 FLAT_CODE32 = 0x00CF9B000000FFFF, CODE64 = 0x00AF9B000000FFFF, FLAT_DATA = 0x00CF93000000FFFF;

// mixed_mode_context: GDTR and IDTR images (10 bytes each), code and data
// selectors, then ESP, handle, system table, page.
constexpr u64 CONTEXT_GDTR = 0, CONTEXT_IDTR = 10, CONTEXT_CODE = 20, CONTEXT_DATA = 22;

struct seen_by_firmware {
    u32 slots[8];
    u32 flags, esp, cr0, efer;
    u16 cs, ds, es, fs, gs, ss;
    u16 gdtr_limit;
    u32 gdtr_base;
    u16 idtr_limit;
    u32 idtr_base;
    u32 calls;
};

class mixed_mode_thunk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cpu.ready());
        cpu.map(0, 16 * MiB);
        // Every loadable segment at its link address.
        for (const auto& segment : protected_image::get().segments())
            ASSERT_LT(segment.address + segment.contents.size(), LEVEL4) << "the image overlaps the test's tables";
        cpu.load_image(0);
        // Identity map of [0, 16 MiB) in 2 MiB pages.
        cpu.identity_map_2mib(LEVEL4, LEVEL3, LEVEL2, 16 * MiB);
        cpu.load_gdt(IMAGE_GDT, {0, FLAT_CODE32, CODE64, FLAT_DATA});
        const u64 firmware_gdt[3] = {0, FLAT_DATA, FLAT_CODE32};
        cpu.write(FIRMWARE_GDT, firmware_gdt, sizeof firmware_gdt);
        cpu.write(FIRMWARE_FUNCTION, firmware_function_start, u64(firmware_function_end - firmware_function_start));
        cpu.put(RETURN, HLT);

        u64 context = protected_image::get().symbol("mixed_mode_context");
        cpu.put<u16>(context + CONTEXT_GDTR, 3 * 8 - 1);
        cpu.put<u64>(context + CONTEXT_GDTR + 2, FIRMWARE_GDT);
        cpu.put<u16>(context + CONTEXT_IDTR, 0x7FF);
        cpu.put<u64>(context + CONTEXT_IDTR + 2, FIRMWARE_IDT);
        cpu.put<u16>(context + CONTEXT_CODE, FIRMWARE_CODE);
        cpu.put<u16>(context + CONTEXT_DATA, FIRMWARE_DATA);

        // Long mode as the stub runs in it on 32-bit firmware.
        cpu.set_table_register(UC_X86_REG_IDTR, IMAGE_IDT, 0xFFF);
        cpu.enter_long_mode(LEVEL4);
        for (int s : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
            cpu.set(s, IMAGE_DATA);
        cpu.set(UC_X86_REG_EFLAGS, 0x2 | FLAGS_IF);
    }

    // The System V call mixed_mode_call(function, a1, ..., a8): five
    // arguments in registers, three on the stack above the return address.
    // Every 64-bit slot carries garbage in its upper half, which the
    // truncation to u32 must drop.
    void call(u64 rsp = STACK)
    {
        cpu.put<u64>(rsp, RETURN);
        for (int i = 0; i < 3; i++)
            cpu.put<u64>(rsp + 8 + 8 * u64(i), (0xBAD0000000000000ull + (u64(i) << 32)) | argument(6 + i));
        cpu.set(UC_X86_REG_RSP, rsp);
        cpu.set(UC_X86_REG_RDI, 0xBAD1000000000000ull | FIRMWARE_FUNCTION);
        const int registers[] = {UC_X86_REG_RSI, UC_X86_REG_RDX, UC_X86_REG_RCX, UC_X86_REG_R8, UC_X86_REG_R9};
        for (int i = 0; i < 5; i++)
            cpu.set(registers[i], (0xBAD2000000000000ull + (u64(i) << 32)) | argument(1 + i));
        for (size_t i = 0; i < std::size(callee_saved_64); ++i)
            cpu.set(callee_saved_64[i], kept_value(i));
        u64 start = protected_image::get().symbol("mixed_mode_call");
        ASSERT_EQ(cpu.run(start, RETURN, 100000), UC_ERR_OK) << std::hex << cpu.reg(UC_X86_REG_RIP);
    }
    // What the processor does not keep across legacy protected mode: the
    // upper halves of every register and all of R8-R15 are undefined when
    // long mode comes back. The emulator keeps them, and zero-extends every
    // 32-bit write (of ESP too), so garbage planted in the firmware would not
    // last; it is planted at the first instruction after the far return that
    // re-enters long mode, where the return path reads the registers next.
    void lose_64_bit_state_in_the_firmware()
    {
        cpu.on_instruction([this](u64 address) {
            auto& state = scramble;
            if (address == FIRMWARE_FUNCTION)
                state.firmware_called = true;
            const bool landing = state.firmware_called && state.after_far_return && !state.done;
            state.after_far_return = cpu.get<u8>(address) == 0xCB; // RETF
            if (!landing)
                return;
            state.done = true;
            const int full[] = {UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
            for (int r : full)
                cpu.set(r, 0xDEADBEEFDEADBEEFull);
            const int halves[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX,
                                  UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP};
            for (int r : halves)
                cpu.set(r, (cpu.reg(r) & 0xFFFFFFFF) | 0x5A5A5A5A00000000ull);
        });
    }
    struct scramble_state {
        bool firmware_called = false, after_far_return = false, done = false;
    } scramble;

    static u32 argument(int n) { return 0x01020304u * u32(n) ^ 0xA5000000u; }
    static u64 kept_value(size_t i) { return 0x1111111111111111ull * (i + 1) ^ 0x8000000080000000ull; }

    seen_by_firmware seen()
    {
        u8 r[0x54];
        std::memcpy(r, cpu.read(RECORD, sizeof r).data(), sizeof r);
        seen_by_firmware s{};
        std::memcpy(s.slots, r + RECORD_SLOTS, 32);
        std::memcpy(&s.flags, r + RECORD_FLAGS, 4);
        std::memcpy(&s.esp, r + RECORD_ESP, 4);
        std::memcpy(&s.cr0, r + RECORD_CR0, 4);
        std::memcpy(&s.efer, r + RECORD_EFER, 4);
        u16 sel[6];
        std::memcpy(sel, r + RECORD_CS, 12);
        s.cs = sel[0], s.ds = sel[1], s.es = sel[2], s.fs = sel[3], s.gs = sel[4], s.ss = sel[5];
        std::memcpy(&s.gdtr_limit, r + RECORD_GDTR, 2);
        std::memcpy(&s.gdtr_base, r + RECORD_GDTR + 2, 4);
        std::memcpy(&s.idtr_limit, r + RECORD_IDTR, 2);
        std::memcpy(&s.idtr_base, r + RECORD_IDTR + 2, 4);
        std::memcpy(&s.calls, r + RECORD_CALLS, 4);
        return s;
    }

    emulator cpu{emulator::mode::long64};
};

TEST_F(mixed_mode_thunk, the_firmware_runs_in_32_bit_protected_mode_on_its_own_tables)
{
    call();
    seen_by_firmware s = seen();
    ASSERT_EQ(s.calls, 1u);
    EXPECT_EQ(s.cr0 & (CR0_PG | CR0_PE), CR0_PE) << "protected mode, paging off";
    EXPECT_EQ(s.efer & EFER_LME, 0u) << "long mode disabled";
    EXPECT_EQ(s.cs, FIRMWARE_CODE);
    for (u16 sel : {s.ds, s.es, s.fs, s.gs, s.ss})
        EXPECT_EQ(sel, FIRMWARE_DATA);
    EXPECT_EQ(s.gdtr_base, FIRMWARE_GDT);
    EXPECT_EQ(s.gdtr_limit, 3 * 8 - 1);
    EXPECT_EQ(s.idtr_base, FIRMWARE_IDT);
    EXPECT_EQ(s.idtr_limit, 0x7FF);
    EXPECT_EQ(s.flags & FLAGS_DF, 0u) << "the IA-32 convention: direction flag clear at the call";
}

TEST_F(mixed_mode_thunk, the_eight_slots_arrive_in_order_above_the_return_address)
{
    call();
    seen_by_firmware s = seen();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(s.slots[i], argument(1 + i)) << "slot " << i;
    EXPECT_LT(s.esp, STACK) << "the firmware runs on the caller's stack, below it";
}

TEST_F(mixed_mode_thunk, the_status_comes_back_widened_in_long_mode)
{
    call();
    EXPECT_EQ(cpu.reg(UC_X86_REG_RIP), RETURN);
    EXPECT_EQ(cpu.reg(UC_X86_REG_RAX), 0x8000000000000005ull) << "bit 31 moved to bit 63";
    EXPECT_EQ(cpu.reg(UC_X86_REG_CS), 0x10u) << "the image's 64-bit code selector";
    EXPECT_EQ(cpu.reg(UC_X86_REG_CR0) & (CR0_PG | CR0_PE), CR0_PG | CR0_PE);
    EXPECT_EQ(cpu.reg(UC_X86_REG_CR3), LEVEL4);
    EXPECT_TRUE(cpu.reg(UC_X86_REG_CR4) & CR4_PAE);
    EXPECT_EQ(cpu.msr(MSR_EFER) & (EFER_LME | EFER_LMA), EFER_LME | EFER_LMA) << "long mode active again";
    const uc_x86_mmr gdtr = cpu.table_register(UC_X86_REG_GDTR), idtr = cpu.table_register(UC_X86_REG_IDTR);
    EXPECT_EQ(gdtr.base, IMAGE_GDT);
    EXPECT_EQ(gdtr.limit, 4u * 8 - 1);
    EXPECT_EQ(idtr.base, IMAGE_IDT);
    EXPECT_EQ(idtr.limit, 0xFFFu);
}

TEST_F(mixed_mode_thunk, the_callers_registers_flags_and_selectors_survive)
{
    call();
    for (size_t i = 0; i < std::size(callee_saved_64); ++i)
        EXPECT_EQ(cpu.reg(callee_saved_64[i]), kept_value(i)) << "callee-saved register " << i;
    EXPECT_EQ(cpu.reg(UC_X86_REG_RSP), STACK + 8) << "the return address popped, nothing else";
    EXPECT_EQ(cpu.reg(UC_X86_REG_EFLAGS) & FLAGS_DF, 0u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EFLAGS) & FLAGS_IF, 0u) << "returns with interrupts disabled";
    for (int s : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
        EXPECT_EQ(cpu.reg(s), IMAGE_DATA);
    EXPECT_EQ(cpu.reg(UC_X86_REG_FS), 0u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_GS), 0u);
}

TEST_F(mixed_mode_thunk, nothing_depends_on_state_the_32_bit_world_loses)
{
    lose_64_bit_state_in_the_firmware();
    call();
    ASSERT_EQ(seen().calls, 1u);
    ASSERT_TRUE(scramble.done) << "long mode re-entered by a far return";
    EXPECT_EQ(cpu.reg(UC_X86_REG_RIP), RETURN);
    EXPECT_EQ(cpu.reg(UC_X86_REG_RAX), 0x8000000000000005ull);
    for (size_t i = 0; i < std::size(callee_saved_64); ++i)
        EXPECT_EQ(cpu.reg(callee_saved_64[i]), kept_value(i)) << "callee-saved register " << i;
    EXPECT_EQ(cpu.reg(UC_X86_REG_RSP), STACK + 8);
}

} // namespace
