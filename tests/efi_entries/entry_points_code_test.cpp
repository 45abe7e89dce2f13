// The 32-bit EFI entries refusing a load below 16 MiB (and a processor
// without long mode) with the caller's registers and stack intact, the
// hand-over entry's page reaching mixed_mode_context, and the 64-bit
// landing's arguments and stack alignment.
#include "support/image_cpu.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

namespace {

using image_test::call_result;
using image_test::image_cpu;
using image_test::u32;
using image_test::u64;

constexpr u32 EFI32_LOAD_ERROR = 0x80000001;
constexpr u32 EFI32_UNSUPPORTED = 0x80000003;

// mixed_mode_context offsets.
constexpr u64 CTX_ESP = 24, CTX_HANDLE = 28, CTX_SYSTEM_TABLE = 32, CTX_PAGE = 36;

// A processor that can run the kernel (not Intel, so no MSR is read).
void capable_processor(image_cpu& cpu, bool long_mode = true)
{
    cpu.cpuid_leaves[{0, 0}] = {1, 0x68747541, 0x444D4163, 0x69746E65}; // "AuthenticAMD"
    cpu.cpuid_leaves[{1, 0}] = {0, 0, 0, 0x07008161};
    cpu.cpuid_leaves[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
    cpu.cpuid_leaves[{0x80000001, 0}] = {0, 0, 0, long_mode ? 1u << 29 : 0};
}

struct refusal_case {
    const char* name;
    const char* entry;
    u64 load_address;
    bool long_mode;
    u32 status;
};

// The caller gets its status, its EBX/ESI/EDI/EBP and exactly its stack
// back, and nothing of the firmware road has been set up.
TEST(EfiEntries, ThirtyTwoBitEntriesRefuseWithTheCallersStateKept)
{
    const refusal_case cases[] = {
        {"PE entry loaded at 1 MiB", "pe_image_entry_32", 0x100000, true, EFI32_LOAD_ERROR},
        {"PE entry loaded just below 16 MiB", "pe_image_entry_32", 0xFF0000 - 0x5000, true, EFI32_LOAD_ERROR},
        {"PE entry without long mode", "pe_image_entry_32", 0x2000000, false, EFI32_UNSUPPORTED},
        {"hand-over entry loaded at 2 MiB", "handover_entry_32", 0x200000, true, EFI32_LOAD_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_cpu cpu(image_cpu::mode::protected32, c.load_address);
        capable_processor(cpu, c.long_mode);
        const u64 args = image_cpu::call_stack_top();
        cpu.write32(args + 0, 0x1111);   // image handle
        cpu.write32(args + 4, 0x2222);   // system table
        cpu.write32(args + 8, 0x330000); // page (hand-over only)
        const u64 fw64 = cpu.symbol("firmware_is_64bit");
        call_result r = cpu.call(c.entry);
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(r.rax, c.status);
        EXPECT_TRUE(r.stack_balanced);
        EXPECT_TRUE(cpu.saved_registers_kept());
        EXPECT_EQ(cpu.read32(fw64) & 0xFF, 1u) << "firmware_is_64bit changed before the refusal";
        EXPECT_EQ(cpu.read32(cpu.symbol("mixed_mode_context") + CTX_ESP), 0u) << "firmware state saved";
    }
}

// The hand-over entry clears the zero-initialised data and leaves its page
// where the landing finds it.
TEST(EfiEntries, HandoverEntryClearsItsDataAndRecordsThePage)
{
    image_cpu cpu(image_cpu::mode::protected32, 0x400000);
    capable_processor(cpu);
    const u64 args = image_cpu::call_stack_top();
    cpu.write32(args + 0, 0x1111);
    cpu.write32(args + 4, 0x2222);
    cpu.write32(args + 8, 0x330000);
    const u64 first = cpu.symbol("zero_init_area"), last = cpu.symbol("zero_init_end") - 4;
    const u64 loaded_image = cpu.symbol("stub_loaded_image");
    for (u64 at : {first, last, loaded_image})
        cpu.write32(at, 0xA5A5A5A5);
    call_result r = cpu.call("handover_entry_32");
    ASSERT_TRUE(r.returned); // refused: the image lies below 16 MiB
    for (u64 at : {first, last, loaded_image})
        EXPECT_EQ(cpu.read32(at), 0u) << std::hex << at;
    EXPECT_EQ(cpu.read32(cpu.symbol("mixed_mode_context") + CTX_PAGE), 0x330000u);
}

struct landing_case {
    const char* name;
    u32 saved_esp;
    u32 page;
    const char* target;
};

// The landing takes its arguments from mixed_mode_context and enters the
// next routine with the stack 16-byte aligned less the return slot, as at
// any function entry: efi_stub_entry (System V registers) on the hand-over
// road, pe_image_entry (x64 registers, home area above the slot) on the PE
// road.
TEST(EfiEntries, LandingEntersWithTheArgumentsAndAnAlignedStack)
{
    const u32 top = u32(image_cpu::call_stack_top());
    const landing_case cases[] = {
        {"hand-over, stack 16-aligned", top - 0x200, 0x330000, "efi_stub_entry"},
        {"hand-over, stack 4 bytes off", top - 0x204, 0x330000, "efi_stub_entry"},
        {"hand-over, stack 12 bytes off", top - 0x20C, 0x330000, "efi_stub_entry"},
        {"PE, stack 8 bytes off", top - 0x208, 0, "pe_image_entry"},
        {"PE, stack 4 bytes off", top - 0x304, 0, "pe_image_entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_cpu cpu(image_cpu::mode::long64, 0x4000000);
        const u64 ctx = cpu.symbol("mixed_mode_context");
        cpu.write32(ctx + CTX_ESP, c.saved_esp);
        cpu.write32(ctx + CTX_HANDLE, 0x1111);
        cpu.write32(ctx + CTX_SYSTEM_TABLE, 0x2222);
        cpu.write32(ctx + CTX_PAGE, c.page);
        cpu.set_register(UC_X86_REG_RDI, ~0ull); // upper halves must not survive
        cpu.set_register(UC_X86_REG_RSI, ~0ull);
        cpu.set_register(UC_X86_REG_RDX, ~0ull);
        cpu.stop_at = cpu.symbol(c.target);
        call_result r = cpu.call("mixed_mode_landing64", ~0ull);
        ASSERT_TRUE(r.stopped);
        EXPECT_EQ(r.rsp % 16, 8u) << "a function entry's alignment";
        EXPECT_LE(r.rsp + 8, c.saved_esp) << "below the firmware's stack pointer";
        EXPECT_GE(r.rsp + 8 + (c.page ? 16 : 48), u64(c.saved_esp)) << "no more than alignment and slots";
        if (c.page) {
            EXPECT_EQ(cpu.register_value(UC_X86_REG_RDI), 0x1111u);
            EXPECT_EQ(cpu.register_value(UC_X86_REG_RSI), 0x2222u);
            EXPECT_EQ(cpu.register_value(UC_X86_REG_RDX), u64(c.page));
        } else {
            EXPECT_EQ(cpu.register_value(UC_X86_REG_RCX), 0x1111u);
            EXPECT_EQ(cpu.register_value(UC_X86_REG_RDX), 0x2222u);
        }
    }
}

} // namespace
