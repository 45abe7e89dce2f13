// Finding and installing the confidential-computing blob: where it is
// looked for, what makes it unusable (each with its termination), the copy
// of the CPUID table and the maxima taken from it.
#include "guest_support.h"

#include "guest/sev_cpuid.h"

namespace guest_testing {
namespace {

constexpr u64 SYSTEM_TABLE = 0x7A0000;
constexpr u64 CONFIG_TABLE = 0x7B0000;
constexpr u64 OTHER_BLOB = 0x7D0000;

std::vector<sim::snp_leaf> small_table()
{
    return {
        {0x0, 0, 0xD, 0, 0, 0},
        {0x40000000, 0, 0x40000010, 0, 0, 0},
        {0x80000000, 0, 0x80000008, 0, 0, 0},
        {0x1, 0, 0x11, 0x22, 0x33, 0x44},
        // A later entry for a range's first leaf overrides the earlier one.
        {0x80000000, 0, 0x80000021, 0, 0, 0},
    };
}

class CcBlob : public guest_machine {
protected:
    boot_parameter_page& page() { return *phys::ptr<boot_parameter_page>(PAGE); }
    void chained_blob(u32 blob = u32(BLOB)) { sim::chain_cc_blob_record(PAGE, RECORD, blob); }
};

TEST_F(CcBlob, WithoutPageThereIsNone)
{
    EXPECT_FALSE(cc_blob_install(nullptr));
    EXPECT_EQ(cpuid_table_image.count, 0u);
}

TEST_F(CcBlob, PageWithoutBlob)
{
    sim::map_region(PAGE, 4096);
    page().cc_blob_location = 0;
    EXPECT_FALSE(cc_blob_install(&page()));
    EXPECT_EQ(page().cc_blob_location, 0u);
    EXPECT_EQ(cpuid_table_image.count, 0u);
}

TEST_F(CcBlob, FromTheBootDataChain)
{
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    chained_blob();
    ASSERT_TRUE(cc_blob_install(&page()));
    EXPECT_EQ(page().cc_blob_location, BLOB);
    EXPECT_EQ(cpuid_table_image.count, 5u);
    EXPECT_EQ(std::memcmp(&cpuid_table_image, sim::host(TABLE, 0xC10), 0xC10), 0) << "0xC10 bytes copied";
    EXPECT_EQ(cpuid_max_standard, 0xDu);
    EXPECT_EQ(cpuid_max_hypervisor, 0x40000010u);
    EXPECT_EQ(cpuid_max_extended, 0x80000021u);
    EXPECT_EQ(hypervisor_requests(), 0u);
}

TEST_F(CcBlob, MaximumWithoutEntryKeepsItsValue)
{
    auto t = small_table();
    t.erase(t.begin() + 1);
    cpuid_max_hypervisor = 0x40000003;
    sim::place_snp_cpuid_table(TABLE, t);
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    chained_blob();
    ASSERT_TRUE(cc_blob_install(&page()));
    EXPECT_EQ(cpuid_max_hypervisor, 0x40000003u);
}

TEST_F(CcBlob, OnlyTheFirstType7RecordCounts)
{
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    // First record: address 0. Second record: a good blob, never looked at.
    chained_blob(0);
    sim::map_region(RECORD + 0x100, 0x20);
    std::memcpy(sim::host(RECORD + 0x100 + 8), "\x07\0\0\0\x04\0\0\0", 8);
    const u32 good = u32(BLOB);
    std::memcpy(sim::host(RECORD + 0x110, 4), &good, 4);
    const u64 second = RECORD + 0x100;
    std::memcpy(sim::host(RECORD, 8), &second, 8);
    EXPECT_FALSE(cc_blob_install(&page()));
    EXPECT_EQ(cpuid_table_image.count, 0u);
}

// A record whose length cannot hold the address names no blob.
TEST_F(CcBlob, RecordTooShortForAnAddress)
{
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    sim::chain_cc_blob_record(PAGE, RECORD, u32(BLOB), 3);
    EXPECT_FALSE(cc_blob_install(&page()));
}

TEST_F(CcBlob, EfiConfigurationTableComesFirst)
{
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    // The chain names another (bad) blob: it is not looked at.
    sim::place_cc_blob(OTHER_BLOB, TABLE, 0x1000, 0x0BADF00D);
    sim::chain_cc_blob_record(PAGE, RECORD, u32(OTHER_BLOB));
    sim::efi_cc_blob_table(PAGE, SYSTEM_TABLE, CONFIG_TABLE, BLOB);
    ASSERT_TRUE(cc_blob_install(&page()));
    EXPECT_EQ(page().cc_blob_location, BLOB);
}

TEST_F(CcBlob, EfiTableWithoutTheGuidFallsBackToTheChain)
{
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    chained_blob();
    sim::efi_cc_blob_table(PAGE, SYSTEM_TABLE, CONFIG_TABLE, OTHER_BLOB);
    sim::host(CONFIG_TABLE + 24)[0] ^= 0xFF; // the GUID no longer matches
    ASSERT_TRUE(cc_blob_install(&page()));
    EXPECT_EQ(page().cc_blob_location, BLOB);
}

struct bad_blob_case {
    const char* name;
    u32 magic;
    u64 table;
    u32 length;
    std::optional<u32> count;
    termination expected;
};

const bad_blob_case bad_blobs[] = {
    {"wrong_magic", 0x454D4441, TABLE, 0x1000, {}, termination(0, 2)},
    {"no_table_address", sim::CC_BLOB_MAGIC_AMDE, 0, 0x1000, {}, termination(1, 4)},
    {"table_length_4095", sim::CC_BLOB_MAGIC_AMDE, TABLE, 0xFFF, {}, termination(1, 4)},
    {"count_0", sim::CC_BLOB_MAGIC_AMDE, TABLE, 0x1000, 0u, termination(1, 4)},
    {"count_65", sim::CC_BLOB_MAGIC_AMDE, TABLE, 0x1000, 65u, termination(1, 4)},
    {"count_huge", sim::CC_BLOB_MAGIC_AMDE, TABLE, 0x1000, 0xFFFFFFFFu, termination(1, 4)},
};

TEST_F(CcBlob, UnusableBlobsEndTheGuest)
{
    for (const auto& c : bad_blobs) {
        SCOPED_TRACE(c.name);
        start_over();
        sim::place_snp_cpuid_table(TABLE, small_table(), c.count);
        sim::place_cc_blob(BLOB, c.table, c.length, c.magic);
        chained_blob();
        EXPECT_EQ(terminates([&] { cc_blob_install(&page()); }), c.expected);
        EXPECT_EQ(cpuid_table_image.count, 0u) << "no table is left installed";
        EXPECT_EQ(page().cc_blob_location, 0u);
    }
}

TEST_F(CcBlob, CountOf64IsAccepted)
{
    std::vector<sim::snp_leaf> t(64, sim::snp_leaf{0x2, 0, 1, 2, 3, 4});
    t[0] = {0x0, 0, 0xD, 0, 0, 0};
    sim::place_snp_cpuid_table(TABLE, t);
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    chained_blob();
    ASSERT_TRUE(cc_blob_install(&page()));
    EXPECT_EQ(cpuid_table_image.count, 64u);
}

// cc_blob_location holds 32 bits: a blob above 4 GiB is refused before it
// is read, never recorded truncated.
TEST_F(CcBlob, BlobAbove4GiBEndsTheGuest)
{
    constexpr u64 HIGH_BLOB = 0x1'0000'2000;
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(HIGH_BLOB, TABLE, 0x1000);
    sim::efi_cc_blob_table(PAGE, SYSTEM_TABLE, CONFIG_TABLE, HIGH_BLOB);
    int blob_reads = 0;
    sim::set_physical_access_hook([&](u64 a, u64) { blob_reads += a >= HIGH_BLOB && a < HIGH_BLOB + 40; });
    EXPECT_EQ(terminates([&] { cc_blob_install(&page()); }), termination(0, 2));
    EXPECT_EQ(blob_reads, 0);
    EXPECT_EQ(page().cc_blob_location, 0u);
    EXPECT_EQ(cpuid_table_image.count, 0u);
}

// The table lies in memory the hypervisor can write. Its count is checked
// on the image's copy: the hypervisor rewrites the count to 200 before any
// second read of the table, and after the installation.
TEST_F(CcBlob, CountIsCheckedOnTheCopy)
{
    sim::place_snp_cpuid_table(TABLE, small_table());
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    chained_blob();
    int table_reads = 0;
    sim::set_physical_access_hook([&](u64 a, u64) {
        if (a >= TABLE && a < TABLE + 0xC10 && ++table_reads == 2)
            poke<u32>(TABLE, 200);
    });
    EXPECT_FALSE(terminates([&] { cc_blob_install(&page()); }).has_value());
    sim::set_physical_access_hook(nullptr);
    EXPECT_EQ(table_reads, 1) << "the table is read once, by the copy";
    EXPECT_EQ(cpuid_table_image.count, 5u);

    poke<u32>(TABLE, 200);
    cpuid_record r{0x1, 0, 0, 0, 0, 0};
    hypervisor_cpuid(0x1, {0, 0, 0, 0});
    EXPECT_EQ(cpuid_table_resolve(nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.eax, 0x11u) << "answers come from the copy";
    EXPECT_EQ(cpuid_table_image.count, 5u);
}

} // namespace
} // namespace guest_testing
