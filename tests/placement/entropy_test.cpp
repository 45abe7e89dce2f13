// boot_entropy_u64 against a reference of its hash and fold, with RDRAND,
// the time-stamp counter and the i8254 each present, failing or absent.
#include "placement_support.h"

#include "decompressor/console.h"
#include "placement/entropy.h"

namespace placement_testing {
namespace {

class entropy : public boot_machine {
protected:
    void SetUp() override
    {
        boot_machine::SetUp();
        for (u32 i = 0; i < 4096; ++i)
            reinterpret_cast<u8*>(page)[i] = u8(i * 7 + 3);
    }
    u64 hash() const { return reference_hash(reinterpret_cast<const u8*>(page)); }
    static int timer_accesses()
    {
        int n = 0;
        for (auto& a : sim::port_trace())
            n += a.port >= 0x40 && a.port <= 0x43;
        return n;
    }
};

TEST(entropy_fold, known_values)
{
    struct fold_case {
        u64 h, want;
    };
    // From the definition: low + high half of h × 0x5D6008CBF3848DD3.
    const fold_case cases[] = {
        {0, 0},
        {1, 0x5D6008CBF3848DD3},
        {2, 0xBAC01197E7091BA6},
        {0x8000000000000000, 0xAEB00465F9C246E9},
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
        {0x0123456789ABCDEF, 0x05134E39CB52C054},
    };
    for (auto& c : cases) {
        EXPECT_EQ(entropy_fold(c.h), c.want) << std::hex << c.h;
        EXPECT_EQ(reference_fold(c.h), c.want) << std::hex << c.h;
    }
}

TEST(entropy_banner, is_the_stored_184_characters)
{
    EXPECT_EQ(std::strlen(kernel_banner_text), 184u);
}

TEST_F(entropy, rdrand_and_tsc_both_mixed_in)
{
    script_cpu({.rdrand = true, .tsc = true});
    sim::cpu().rdrand_value = 0x1122334455667788;
    sim::cpu().tsc = 1000;
    sim::cpu().tsc_step = 5;
    EXPECT_EQ(boot_entropy_u64("Physical"), reference_fold(hash() ^ 0x1122334455667788 ^ 1005));
    EXPECT_EQ(sim::cpu().rdrand_attempts, 1);
    EXPECT_EQ(timer_accesses(), 0);
}

TEST_F(entropy, two_calls_differ_with_a_running_counter)
{
    script_cpu({.tsc = true});
    u64 a = boot_entropy_u64("Physical"), b = boot_entropy_u64("Virtual");
    EXPECT_NE(a, b);
    EXPECT_EQ(b, reference_fold(hash() ^ 2));
}

TEST_F(entropy, rdrand_without_tsc_never_touches_the_timer)
{
    script_cpu({.rdrand = true});
    pit_model pit(0x1234);
    sim::cpu().rdrand_value = 0xABCDEF;
    EXPECT_EQ(boot_entropy_u64("Virtual"), reference_fold(hash() ^ 0xABCDEF));
    EXPECT_TRUE(sim::port_trace().empty());
    EXPECT_EQ(pit.readbacks(), 0);
}

TEST_F(entropy, rdrand_retries)
{
    struct rdrand_case {
        const char* name;
        int failures;  // attempts that report no value first
        bool mixed;    // the value ends up in the hash
        int attempts;  // RDRAND executions
    };
    const rdrand_case cases[] = {
        {"first attempt", 0, true, 1},
        {"tenth attempt", 9, true, 10},
        {"never within ten", 10, false, 10},
        {"never at all", 1000, false, 10},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (u32 i = 0; i < 4096; ++i)
            reinterpret_cast<u8*>(page)[i] = u8(i * 7 + 3);
        script_cpu({.rdrand = true});
        pit_model pit(0x2468);
        sim::cpu().rdrand_value = 0x5555;
        sim::cpu().rdrand_failures = c.failures;
        u64 v = boot_entropy_u64("Physical");
        EXPECT_EQ(sim::cpu().rdrand_attempts, c.attempts);
        // Failing every retry is the same as no RDRAND: the timer is read.
        EXPECT_EQ(v, reference_fold(hash() ^ (c.mixed ? 0x5555 : 0x2468)));
        EXPECT_EQ(pit.readbacks(), c.mixed ? 0 : 1);
    }
}

TEST_F(entropy, timer_read_back_waits_for_a_loaded_count)
{
    pit_model pit(0xBEEF, 3);
    EXPECT_EQ(boot_entropy_u64("Physical"), reference_fold(hash() ^ 0xBEEF));
    EXPECT_EQ(pit.readbacks(), 4);
    // Each read-back: the command, then status, low and high from counter 0.
    const auto& t = sim::port_trace();
    ASSERT_EQ(t.size(), 16u);
    EXPECT_EQ(t[12], (sim::port_access{true, 1, 0x43, 0xC2}));
    EXPECT_EQ(t[13], (sim::port_access{false, 1, 0x40, 0x34}));
    EXPECT_EQ(t[14], (sim::port_access{false, 1, 0x40, 0xEF}));
    EXPECT_EQ(t[15], (sim::port_access{false, 1, 0x40, 0xBE}));
}

TEST_F(entropy, absent_timer_cannot_hang_the_boot)
{
    // No device at 0x40-0x43: every read is 0xFF, null count for ever.
    u64 v = boot_entropy_u64("Physical");
    EXPECT_EQ(v, reference_fold(hash() ^ 0xFFFF));
    EXPECT_GT(timer_accesses(), 4);
    EXPECT_LE(timer_accesses(), 4 * 10000);
}

TEST_F(entropy, same_page_and_timer_give_the_same_value_whatever_the_purpose)
{
    pit_model pit(0x0102);
    u64 a = boot_entropy_u64("Physical");
    u64 b = boot_entropy_u64("EFI");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, reference_fold(hash() ^ 0x0102));
}

TEST_F(entropy, every_page_byte_counts)
{
    pit_model pit(0);
    u64 before = boot_entropy_u64("Physical");
    reinterpret_cast<u8*>(page)[4095] ^= 1; // a byte the image does not use
    EXPECT_NE(boot_entropy_u64("Physical"), before);
}

TEST_F(entropy, timer_reached_without_the_port_table)
{
    // The EFI stub may call before anyone filled port_access_ops.
    port_access_ops = {};
    pit_model pit(0x0707);
    EXPECT_EQ(boot_entropy_u64("EFI"), reference_fold(hash() ^ 0x0707));
    EXPECT_EQ(pit.readbacks(), 1);
}

} // namespace
} // namespace placement_testing
