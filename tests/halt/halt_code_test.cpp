// boot::halt_forever as linked into the image: entered with interrupts on
// (as the EFI stub is after a refused ExitBootServices, on the firmware's
// flags), it reaches its HLT with them off, so that no interrupt can wake
// the processor into a handler.
#include "support/image_cpu.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

namespace {

using image_test::call_result;
using image_test::image_cpu;
using image_test::u64;

constexpr u64 IMAGE_BASE = 0x1000000;
constexpr u64 FLAGS_RESERVED_ONE = 0x2;
constexpr u64 FLAGS_IF = 0x200;
constexpr const char* HALT_FOREVER = "_ZN4boot12halt_foreverEv"; // boot::halt_forever()

TEST(HaltForever, HaltsWithInterruptsOff)
{
    image_cpu cpu(image_cpu::mode::long64, IMAGE_BASE);
    cpu.set_register(UC_X86_REG_RFLAGS, FLAGS_RESERVED_ONE | FLAGS_IF);

    const call_result r = cpu.call(HALT_FOREVER);
    ASSERT_TRUE(r.halted) << "returned: " << r.returned;
    EXPECT_EQ(cpu.register_value(UC_X86_REG_RFLAGS) & FLAGS_IF, 0u) << "HLT with interrupts on";
}

} // namespace
