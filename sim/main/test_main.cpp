// The main of the boot tests: runs them on the test stack (sim/test_stack.h),
// so that a 32-bit value naming a local of the code under test never reads
// as simulated physical memory where the 32-bit firmware model decodes its
// argument slots.
#include <gtest/gtest.h>

#include "sim/test_stack.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = sim::run_on_test_stack([](void*) { return RUN_ALL_TESTS(); }, nullptr);
    return result < 0 ? 1 : result;
}
