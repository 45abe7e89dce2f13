// boot::x86::enter_kernel as linked into the image, the jump with which
// every EFI road ends (64-bit firmware, mixed mode, both hand-overs):
// entered with interrupts on, as firmware may leave them after the exit
// from boot services, the kernel starts at its entry with them off and the
// page in RSI.
#include "support/image_cpu.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

namespace {

using image_test::call_result;
using image_test::image_cpu;
using image_test::u64;

constexpr u64 IMAGE_BASE = 0x1000000;
constexpr u64 KERNEL_ENTRY = 0x8000000; // well above the image's span
constexpr u64 PAGE = 0x90000;
constexpr u64 FLAGS_RESERVED_ONE = 0x2;
constexpr u64 FLAGS_IF = 0x200;
constexpr const char* ENTER_KERNEL = "_ZN4boot3x8612enter_kernelEmm"; // boot::x86::enter_kernel(u64, u64)

TEST(EnterKernel, KernelStartsWithInterruptsOff)
{
    image_cpu cpu(image_cpu::mode::long64, IMAGE_BASE);
    cpu.map(KERNEL_ENTRY, 0x1000);
    cpu.stop_at = KERNEL_ENTRY;
    cpu.entry_registers[UC_X86_REG_RSI] = PAGE;
    cpu.set_register(UC_X86_REG_RFLAGS, FLAGS_RESERVED_ONE | FLAGS_IF);

    const call_result r = cpu.call(ENTER_KERNEL, KERNEL_ENTRY);
    ASSERT_TRUE(r.stopped) << "returned: " << r.returned << ", halted: " << r.halted;
    EXPECT_EQ(cpu.register_value(UC_X86_REG_RFLAGS) & FLAGS_IF, 0u) << "kernel entered with interrupts on";
    EXPECT_EQ(cpu.register_value(UC_X86_REG_RSI), PAGE);
}

} // namespace
