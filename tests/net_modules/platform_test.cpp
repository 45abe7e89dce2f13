// Services of the hosted kernel platform, seen from a test.
#include <gtest/gtest.h>

#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"

TEST(ModuleLoader, LoadsAndUnloadsDummy)
{
    auto before = kernel::outstanding_blocks();
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=2"), 0) << kernel::last_load_error();
    EXPECT_TRUE(kernel::module_loaded("dummy"));
    EXPECT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_EQ(kernel::outstanding_blocks(), before);
}
