// mixed_mode_call as linked into the image, run on an emulated processor
// (unicorn, QEMU's translator): from long mode into the 32-bit firmware
// function of firmware_function.S, in 32-bit protected mode with paging off
// on the firmware's own descriptor tables, and back. The machine is built
// here from the processor's formats: identity page tables, the image's GDT
// and a firmware GDT whose code selector names a 32-bit code segment.
#include "../paging/linked_image.h"
#include "firmware_layout.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>

extern "C" const unsigned char firmware_function_start[], firmware_function_end[];

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 MiB = 1 << 20;
constexpr u64 LEVEL4 = 0x400000, LEVEL3 = 0x401000, LEVEL2 = 0x402000;
constexpr u64 IMAGE_GDT = 0x410000, FIRMWARE_GDT = 0x410100;
constexpr u64 IMAGE_IDT = 0x411000, FIRMWARE_IDT = 0x412000;
constexpr u64 FIRMWARE_FUNCTION = 0x500000;
constexpr u64 RETURN = 0x520000; // a HLT the thunk returns to
constexpr u64 STACK = 0x5F0000;  // RSP at the call: the return address
constexpr u64 CR0_PE = 1, CR0_PG = 1ull << 31, CR4_PAE = 1 << 5;
constexpr u64 EFER_LME = 1 << 8, EFER_LMA = 1 << 10;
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

// Loads every PT_LOAD segment of the linked protected-mode part at its link
// address (64-bit ELF: e_phoff 0x20, e_phentsize 0x36, e_phnum 0x38;
// p_type 0, p_offset 8, p_vaddr 0x10, p_filesz 0x20).
void load_image(uc_engine* uc)
{
    std::ifstream f(PROTECTED_ELF_PATH, std::ios::binary);
    std::vector<u8> elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(elf.size(), 0x40u);
    auto le = [&](u64 at, int width) {
        u64 v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | elf.at(at + i);
        return v;
    };
    u64 phoff = le(0x20, 8), phentsize = le(0x36, 2), phnum = le(0x38, 2);
    for (u64 i = 0; i < phnum; i++) {
        u64 ph = phoff + i * phentsize;
        if (le(ph, 4) != 1)
            continue;
        u64 offset = le(ph + 8, 8), vaddr = le(ph + 0x10, 8), filesz = le(ph + 0x20, 8);
        ASSERT_LT(vaddr + filesz, LEVEL4) << "the image overlaps the test's tables";
        ASSERT_EQ(uc_mem_write(uc, vaddr, elf.data() + offset, filesz), UC_ERR_OK);
    }
}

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
        ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, 0, 16 * MiB, UC_PROT_ALL), UC_ERR_OK);
        load_image(uc);
        // Identity map of [0, 16 MiB) in 2 MiB pages.
        put64(LEVEL4, LEVEL3 | 0x3);
        put64(LEVEL3, LEVEL2 | 0x3);
        for (u64 i = 0; i < 8; ++i)
            put64(LEVEL2 + 8 * i, (i * 2 * MiB) | 0x83);
        u64 image_gdt[4] = {0, FLAT_CODE32, CODE64, FLAT_DATA};
        uc_mem_write(uc, IMAGE_GDT, image_gdt, sizeof image_gdt);
        u64 firmware_gdt[3] = {0, FLAT_DATA, FLAT_CODE32};
        uc_mem_write(uc, FIRMWARE_GDT, firmware_gdt, sizeof firmware_gdt);
        uc_mem_write(uc, FIRMWARE_FUNCTION, firmware_function_start,
                     size_t(firmware_function_end - firmware_function_start));
        u8 hlt = 0xF4;
        uc_mem_write(uc, RETURN, &hlt, 1);

        u64 context = linked_image::symbol("mixed_mode_context");
        put16(context + CONTEXT_GDTR, 3 * 8 - 1);
        put64(context + CONTEXT_GDTR + 2, FIRMWARE_GDT);
        put16(context + CONTEXT_IDTR, 0x7FF);
        put64(context + CONTEXT_IDTR + 2, FIRMWARE_IDT);
        put16(context + CONTEXT_CODE, FIRMWARE_CODE);
        put16(context + CONTEXT_DATA, FIRMWARE_DATA);

        // Long mode as the stub runs in it on 32-bit firmware.
        uc_x86_mmr gdtr{0, IMAGE_GDT, 4 * 8 - 1, 0}, idtr{0, IMAGE_IDT, 0xFFF, 0};
        uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
        uc_reg_write(uc, UC_X86_REG_IDTR, &idtr);
        set(UC_X86_REG_CR3, LEVEL4);
        set(UC_X86_REG_CR4, CR4_PAE);
        uc_x86_msr efer{0xC0000080, EFER_LME | EFER_LMA};
        uc_reg_write(uc, UC_X86_REG_MSR, &efer);
        set(UC_X86_REG_CR0, CR0_PG | CR0_PE | 0x10);
        for (int s : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
            set(s, IMAGE_DATA);
        set(UC_X86_REG_EFLAGS, 0x2 | FLAGS_IF);
    }
    void TearDown() override { uc_close(uc); }

    void put64(u64 a, u64 v) { uc_mem_write(uc, a, &v, 8); }
    void put16(u64 a, u16 v) { uc_mem_write(uc, a, &v, 2); }
    u64 reg(int r)
    {
        u64 v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, u64 v) { uc_reg_write(uc, r, &v); }

    // The System V call mixed_mode_call(function, a1, ..., a8): five
    // arguments in registers, three on the stack above the return address.
    // Every 64-bit slot carries garbage in its upper half, which the
    // truncation to u32 must drop.
    void call(u64 rsp = STACK)
    {
        put64(rsp, RETURN);
        for (int i = 0; i < 3; i++)
            put64(rsp + 8 + 8 * u64(i), (0xBAD0000000000000ull + (u64(i) << 32)) | argument(6 + i));
        set(UC_X86_REG_RSP, rsp);
        set(UC_X86_REG_RDI, 0xBAD1000000000000ull | FIRMWARE_FUNCTION);
        const int registers[] = {UC_X86_REG_RSI, UC_X86_REG_RDX, UC_X86_REG_RCX, UC_X86_REG_R8, UC_X86_REG_R9};
        for (int i = 0; i < 5; i++)
            set(registers[i], (0xBAD2000000000000ull + (u64(i) << 32)) | argument(1 + i));
        for (size_t i = 0; i < std::size(kept); ++i)
            set(kept[i], kept_value(i));
        u64 start = linked_image::symbol("mixed_mode_call");
        ASSERT_EQ(uc_emu_start(uc, start, RETURN, 0, 100000), UC_ERR_OK) << std::hex << reg(UC_X86_REG_RIP);
    }
    // What the processor does not keep across legacy protected mode: the
    // upper halves of every register and all of R8-R15 are undefined when
    // long mode comes back. The emulator keeps them, and zero-extends every
    // 32-bit write (of ESP too), so garbage planted in the firmware would not
    // last; it is planted at the first instruction after the far return that
    // re-enters long mode, where the return path reads the registers next.
    void lose_64_bit_state_in_the_firmware()
    {
        uc_hook_add(
            uc, &scramble_hook, UC_HOOK_CODE,
            reinterpret_cast<void*>(+[](uc_engine* u, uint64_t address, uint32_t, void* user) {
                auto& state = *static_cast<scramble_state*>(user);
                if (address == FIRMWARE_FUNCTION)
                    state.firmware_called = true;
                const bool landing = state.firmware_called && state.after_far_return && !state.done;
                u8 opcode = 0;
                uc_mem_read(u, address, &opcode, 1);
                state.after_far_return = opcode == 0xCB; // RETF
                if (!landing)
                    return;
                state.done = true;
                const int full[] = {UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
                for (int r : full) {
                    u64 v = 0xDEADBEEFDEADBEEFull;
                    uc_reg_write(u, r, &v);
                }
                const int halves[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX,
                                      UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP};
                for (int r : halves) {
                    u64 v = 0;
                    uc_reg_read(u, r, &v);
                    v = (v & 0xFFFFFFFF) | 0x5A5A5A5A00000000ull;
                    uc_reg_write(u, r, &v);
                }
            }),
            &scramble, 1, 0);
    }
    struct scramble_state {
        bool firmware_called = false, after_far_return = false, done = false;
    } scramble;
    uc_hook scramble_hook = 0;

    static u32 argument(int n) { return 0x01020304u * u32(n) ^ 0xA5000000u; }
    static u64 kept_value(size_t i) { return 0x1111111111111111ull * (i + 1) ^ 0x8000000080000000ull; }

    seen_by_firmware seen()
    {
        u8 r[0x54];
        uc_mem_read(uc, RECORD, r, sizeof r);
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

    // The registers the System V convention asks a callee to keep.
    static constexpr int kept[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_R12,
                                   UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
    uc_engine* uc = nullptr;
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
    EXPECT_EQ(reg(UC_X86_REG_RIP), RETURN);
    EXPECT_EQ(reg(UC_X86_REG_RAX), 0x8000000000000005ull) << "bit 31 moved to bit 63";
    EXPECT_EQ(reg(UC_X86_REG_CS), 0x10u) << "the image's 64-bit code selector";
    EXPECT_EQ(reg(UC_X86_REG_CR0) & (CR0_PG | CR0_PE), CR0_PG | CR0_PE);
    EXPECT_EQ(reg(UC_X86_REG_CR3), LEVEL4);
    EXPECT_TRUE(reg(UC_X86_REG_CR4) & CR4_PAE);
    uc_x86_msr efer{0xC0000080, 0};
    uc_reg_read(uc, UC_X86_REG_MSR, &efer);
    EXPECT_EQ(efer.value & (EFER_LME | EFER_LMA), EFER_LME | EFER_LMA) << "long mode active again";
    uc_x86_mmr gdtr{}, idtr{};
    uc_reg_read(uc, UC_X86_REG_GDTR, &gdtr);
    uc_reg_read(uc, UC_X86_REG_IDTR, &idtr);
    EXPECT_EQ(gdtr.base, IMAGE_GDT);
    EXPECT_EQ(gdtr.limit, 4u * 8 - 1);
    EXPECT_EQ(idtr.base, IMAGE_IDT);
    EXPECT_EQ(idtr.limit, 0xFFFu);
}

TEST_F(mixed_mode_thunk, the_callers_registers_flags_and_selectors_survive)
{
    call();
    for (size_t i = 0; i < std::size(kept); ++i)
        EXPECT_EQ(reg(kept[i]), kept_value(i)) << "callee-saved register " << i;
    EXPECT_EQ(reg(UC_X86_REG_RSP), STACK + 8) << "the return address popped, nothing else";
    EXPECT_EQ(reg(UC_X86_REG_EFLAGS) & FLAGS_DF, 0u);
    EXPECT_EQ(reg(UC_X86_REG_EFLAGS) & FLAGS_IF, 0u) << "returns with interrupts disabled";
    for (int s : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
        EXPECT_EQ(reg(s), IMAGE_DATA);
    EXPECT_EQ(reg(UC_X86_REG_FS), 0u);
    EXPECT_EQ(reg(UC_X86_REG_GS), 0u);
}

TEST_F(mixed_mode_thunk, nothing_depends_on_state_the_32_bit_world_loses)
{
    lose_64_bit_state_in_the_firmware();
    call();
    ASSERT_EQ(seen().calls, 1u);
    ASSERT_TRUE(scramble.done) << "long mode re-entered by a far return";
    EXPECT_EQ(reg(UC_X86_REG_RIP), RETURN);
    EXPECT_EQ(reg(UC_X86_REG_RAX), 0x8000000000000005ull);
    for (size_t i = 0; i < std::size(kept); ++i)
        EXPECT_EQ(reg(kept[i]), kept_value(i)) << "callee-saved register " << i;
    EXPECT_EQ(reg(UC_X86_REG_RSP), STACK + 8);
}

} // namespace
