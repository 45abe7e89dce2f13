// The stub option flags before any option parser ran, and the one query
// over them.
#include "decompressor/stub_options.h"

#include <gtest/gtest.h>

namespace {

using namespace boot;

TEST(stub_options, clear_at_image_start_and_soft_reserve_honoured)
{
    // Zero-initialised data, as every entry leaves it.
    EXPECT_EQ(opt_nokaslr, 0);
    EXPECT_EQ(opt_noinitrd, 0);
    EXPECT_EQ(opt_no_five_level, 0);
    EXPECT_EQ(opt_nochunk, 0);
    EXPECT_EQ(opt_nosoftreserve, 0);
    EXPECT_EQ(opt_disable_early_pci_dma, 0);
    EXPECT_TRUE(soft_reserve_honoured());
}

TEST(stub_options, nosoftreserve_alone_decides_the_query)
{
    opt_nokaslr = opt_noinitrd = opt_no_five_level = opt_nochunk = opt_disable_early_pci_dma = 1;
    EXPECT_TRUE(soft_reserve_honoured());
    opt_nosoftreserve = 1; // what "efi=nosoftreserve" leaves
    EXPECT_FALSE(soft_reserve_honoured());
    opt_nokaslr = opt_noinitrd = opt_no_five_level = opt_nochunk = opt_disable_early_pci_dma = 0;
    opt_nosoftreserve = 0;
    EXPECT_TRUE(soft_reserve_honoured());
}

} // namespace
