/*
 * Runs the stub's page allocation, configuration table lookup, memory-map fetch and boot exit
 * against simulated firmware in both pointer widths. A test builds a firmware_env, shapes its
 * memory map or failure hooks, makes the call, then checks the firmware's call log and raw bytes
 * at literal offsets. The boot exit tests share a path: run_exit_boot maps the parameter page and
 * catches a halt, and handed_over reads back the page's entries and those of the chained record.
 * Hooks and options have to be set before the call under test, since the simulator answers while
 * the call runs. A failure before ExitBootServices is expected to come back as a status, and a
 * later one to halt.
 */
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "arch/x86/physmem.h"
#include "decompressor/stub_options.h"
#include "efi/memory_services.h"
#include "support/efi_fixture.h"
#include "sim/machine.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

// The memory-map table GUID written out from its text form, apart from the
// constant the code uses.
const su::guid MEMORY_MAP_GUID_TEXT = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                       0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};

// The memory-map record and the type-1 payload at the offsets the kernel
// reads them.
static_assert(offsetof(memory_map_record, map_size) == 0x00);
static_assert(offsetof(memory_map_record, descriptor_size) == 0x08);
static_assert(offsetof(memory_map_record, descriptor_version) == 0x10);
static_assert(offsetof(memory_map_record, map_key) == 0x18);
static_assert(offsetof(memory_map_record, buffer_size) == 0x20);
static_assert(MEMORY_MAP_DESCRIPTORS == 0x28);

class MemoryServices : public testing::TestWithParam<width> {
protected:
    // The options are globals that outlive a test, and ConversionWithoutSoftReserve sets one
    // without restoring it. Resetting here also covers a test that leaves early through a fatal
    // assertion.
    void TearDown() override { opt_nosoftreserve = 0; opt_disable_early_pci_dma = 0; }
};
EFI_BOTH_WIDTHS(MemoryServices);

TEST_P(MemoryServices, AllocPagesBelowAsksForTheLastWholePage)
{
    // highest is the last byte the allocation may touch, and asked is the limit the firmware
    // should receive, rounded down to the end of a whole page. For 0x1FFFFE the page at 0x1FF000
    // is one byte short, so the limit drops to 0x1FEFFF. For 0xFFE the same rounding would give 0
    // - 1, the largest address, so the call has to be refused before it reaches the firmware.
    struct Case {
        u64 size, highest, asked;
        bool called;
    } cases[] = {
        {1, 0x1FFFFF, 0x1FFFFF, true},
        {4096, 0x1FFFFE, 0x1FEFFF, true},
        {8193, 0x7FFFFF, 0x7FFFFF, true},
        {4096, 0xFFF, 0xFFF, true},
        {4096, 0xFFE, 0, false}, // below the first whole page: no wrap into "anywhere"
        {4096, 0, 0, false},
    };
    for (auto c : cases) {
        firmware_env env(GetParam());
        // The heap starts at 1 MiB, so the 0xFFF case is a well-formed request that the firmware
        // itself turns down, unlike the two last cases, which are not sent at all.
        env.fw.heap_floor = 0x100000;
        env.fw.heap_top = 0x800000;
        // A recognisable value that no page address can equal, so a write to the output on a
        // failing path shows up.
        u64 out = 0xDEAD;
        efi_status s = alloc_pages_below(c.size, &out, c.highest);
        SCOPED_TRACE(testing::Message() << std::hex << c.highest);
        ASSERT_EQ(env.fw.count(su::ALLOCATE_PAGES), c.called ? 1 : 0);
        if (!c.called) {
            EXPECT_TRUE(efi_failed(s));
            EXPECT_EQ(out, 0xDEADu);
            continue;
        }
        auto& call = env.fw.log.back();
        EXPECT_EQ(call.args[0], 1u); // AllocateMaxAddress
        EXPECT_EQ(call.args[1], 2u); // EfiLoaderData
        // Sizes round up to whole pages: 1 byte asks for 1 page, and 8193 bytes ask for (8193 +
        // 4095) / 4096 = 3.
        EXPECT_EQ(call.args[2], (c.size + 4095) / 4096);
        EXPECT_EQ(call.args[4], c.asked);
        // 0x100FFF is the last byte of the heap's first page, so a lower limit leaves no page to
        // give.
        if (c.asked >= 0x100FFF) {
            EXPECT_EQ(s, EFI_SUCCESS);
            // The limit is inclusive: the last byte of the allocation may equal it but not pass
            // it.
            EXPECT_LE(out + call.args[2] * 4096 - 1, c.asked);
        } else {
            EXPECT_TRUE(efi_failed(s));
            EXPECT_EQ(out, 0xDEADu) << "untouched on failure";
        }
    }
}

TEST_P(MemoryServices, AllocPagesBelowKeepsThirtyTwoBitFirmwareBelowFourGiB)
{
    firmware_env env(GetParam());
    u64 out = 0;
    EXPECT_EQ(alloc_pages_below(4096, &out, ~0ull), EFI_SUCCESS);
    // A limit of ~0 goes through whole to 64-bit firmware. 32-bit firmware takes a 32-bit address,
    // so it has to be clamped to the last byte below 4 GiB.
    EXPECT_EQ(env.fw.log.back().args[4], env.fw.is64() ? ~0ull : 0xFFFFFFFFull);
}

TEST_P(MemoryServices, FreePageSpanRoundsUp)
{
    firmware_env env(GetParam());
    free_page_span(1, 0x123000);
    free_page_span(4097, 0x123000);
    free_page_span(0, 0x123000);
    // Three spans but two calls: a size of zero must not reach the firmware, while 4097 bytes
    // cover two pages.
    ASSERT_EQ(env.fw.count(su::FREE_PAGES), 2);
    EXPECT_EQ(env.fw.log[0].args, (std::vector<u64>{0x123000, 1}));
    EXPECT_EQ(env.fw.log[1].args, (std::vector<u64>{0x123000, 2}));
}

TEST_P(MemoryServices, FindsConfigurationTables)
{
    firmware_env env(GetParam());
    su::guid a = {1}, b = {2};
    // The second GUID is listed twice with different addresses, so the lookup below also fixes
    // that the first match wins: 0x2000, not 0x3000.
    env.fw.configuration_tables = {{a, 0x1000}, {b, 0x2000}, {b, 0x3000}};
    efi_guid gb = {{2}}, gc = {{3}};
    efi::install_configuration_table(&gc, 0x4000); // rewrites the array with its count
    EXPECT_EQ(stub_find_config_table(gb), 0x2000u);
    EXPECT_EQ(stub_find_config_table(gc), 0x4000u);
    // A GUID that is not in the array gives 0, which callers can tell from a table address.
    EXPECT_EQ(stub_find_config_table(efi_guid{{9}}), 0u);
}

TEST_P(MemoryServices, FetchMemoryMapBuildsAndPublishesTheRecord)
{
    firmware_env env(GetParam());
    // The fields are type, start, page count and attributes, so this is 16 pages of free RAM and 4
    // pages of boot-services code.
    env.fw.base_map = {{7, 0x100000, 16, 0xF}, {3, 0x200000, 4, 0xF}};
    u64 map = 0;
    ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(env.fw.config_table(MEMORY_MAP_GUID_TEXT), map);
    auto* pool = env.fw.find_allocation(map);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->type, 9u); // ACPI reclaim when published
    // The first sizing saw 2 descriptors; the record itself adds one.
    u64 capacity = 2 * 48 + 8 * 48;
    // The capacity is 480 bytes, the two 48-byte descriptors of the sizing plus room for eight
    // more. The pool allocation made in between can split the map, and without the spare room the
    // fill could fail for lack of space.
    EXPECT_EQ(phys::read<u64>(map + 0x20), capacity);
    EXPECT_EQ(phys::read<u64>(map + 0x00), 3u * 48);
    EXPECT_EQ(phys::read<u64>(map + 0x08), 48u);
    EXPECT_EQ(phys::read<u32>(map + 0x10), 1u);
    EXPECT_EQ(phys::read<u64>(map + 0x18), env.fw.map_key);
    // The second descriptor starts one 48-byte stride after the first, with its type at +0 and its
    // start address at +8.
    EXPECT_EQ(phys::read<u32>(map + 0x28 + 48), 3u);
    EXPECT_EQ(phys::read<u64>(map + 0x28 + 48 + 8), 0x200000u);

    u64 plain = 0;
    ASSERT_EQ(fetch_memory_map(&plain, false), EFI_SUCCESS);
    // Without publication the record is plain loader data (type 2), as the kernel is not told of
    // it through a table.
    EXPECT_EQ(env.fw.find_allocation(plain)->type, 2u);
}

TEST_P(MemoryServices, FetchMemoryMapFailures)
{
    struct Case {
        // The rows follow the order of the fetch: sizing, pool allocation, publication, fill. nth
        // picks which call to the service gets the answer, so GET_MEMORY_MAP 1 is the sizing and 2
        // the fill. A sizing with no buffer should answer that the buffer is too small, so success
        // there is an error as well. installs is 1 when the publication itself fails, and 2 when
        // the fill fails and the table has to be withdrawn.
        su::service which;
        int nth;
        u64 status, expected;
        int installs; // publications and withdrawals seen
    } cases[] = {
        {su::GET_MEMORY_MAP, 1, EFI_SUCCESS, EFI_LOAD_ERROR, 0},
        {su::GET_MEMORY_MAP, 1, su::INVALID_PARAMETER, EFI_LOAD_ERROR, 0},
        {su::ALLOCATE_POOL, 1, su::OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
        {su::INSTALL_CONFIGURATION_TABLE, 1, su::OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1},
        {su::GET_MEMORY_MAP, 2, su::INVALID_PARAMETER, EFI_INVALID_PARAMETER, 2},
    };
    for (auto c : cases) {
        // A new firmware for each row keeps call counts, leftover allocations and injected
        // failures from reaching the next one.
        firmware_env env(GetParam());
        env.fw.base_map = {{7, 0x100000, 16, 0xF}};
        env.fw.fail_call(c.which, c.nth, c.status);
        u64 map = 0xAB;
        efi_status s = fetch_memory_map(&map, true);
        SCOPED_TRACE(testing::Message() << su::service_name(c.which) << " #" << c.nth);
        EXPECT_EQ(s, c.expected);
        // The output may be written on success alone, so the caller's value has to survive a
        // failure at each of these steps.
        EXPECT_EQ(map, 0xABu);
        EXPECT_EQ(env.fw.config_table(MEMORY_MAP_GUID_TEXT), 0u) << "withdrawn";
        EXPECT_EQ(env.fw.count(su::INSTALL_CONFIGURATION_TABLE), c.installs);
        EXPECT_TRUE(env.fw.allocations.empty()) << "the record goes back";
    }
}

// ---- exit_boot ----

struct exit_run {
    // The page starts zeroed, so there are no map entries and the boot data chain is empty unless
    // a test links a record first. priv holds addresses inside this same object, so it is of use
    // only while the object stays where it is.
    boot_parameter_page page{};
    exit_priv priv{};
    efi_status status = 0;
    bool halted = false;
};

void run_exit_boot(firmware_env& env, exit_run& r)
{
    // The page is an ordinary host object, so it is mapped into the simulated physical memory
    // before its addresses are handed to the stub.
    sim::map_host_object(&r.page, sizeof r.page);
    r.priv.page = phys::address_of(&r.page);
    r.priv.firmware_info = phys::address_of(&r.page.firmware);
    // A halt cuts the lambda short before the assignment, leaving status at 0, which equals
    // EFI_SUCCESS. Tests therefore have to look at halted before they trust status.
    r.halted = sim::run_until_halt([&] { r.status = exit_boot(&r.page, env.fw.image_handle(), &r.priv); });
}

struct range {
    u64 address, length;
    u32 type;
    // Equality lets the tests compare whole lists, so a missing, extra or reordered entry fails as
    // well as a wrong one.
    bool operator==(const range& o) const { return address == o.address && length == o.length && type == o.type; }
};
std::ostream& operator<<(std::ostream& os, const range& r)
{
    return os << std::hex << "{" << r.address << "," << r.length << "," << r.type << "}";
}

// Every entry handed to the kernel: the page's, then the type-1 record's,
// read at literal offsets.
std::vector<range> handed_over(const boot_parameter_page& page, u64* extensions = nullptr)
{
    std::vector<range> out;
    const u8* raw = reinterpret_cast<const u8*>(&page);
    u8 n = raw[0x1E8];
    for (u32 i = 0; i < n; i++) {
        // Entries are packed 20 bytes apart: address, length, then a 32-bit type. The second one
        // starts at 0x2E4, which is not a multiple of 8, hence the copies through memcpy instead
        // of direct loads.
        const u8* e = raw + 0x2D0 + 20 * i;
        range r;
        std::memcpy(&r.address, e, 8);
        std::memcpy(&r.length, e + 8, 8);
        std::memcpy(&r.type, e + 16, 4);
        out.push_back(r);
    }
    u64 next;
    std::memcpy(&next, raw + 0x250, 8); // setup header's boot_data_head
    u64 count = 0;
    // The count takes in records of other types too, so that callers can tell a loader's record
    // from an added one. The walk ends at a next address of zero.
    for (; next; count++) {
        // A record has its next address at +0, type at +8, payload length at +12 and payload at
        // +16. The length leaves out the 16 header bytes, so length / 20 is the number of entries.
        u32 type = phys::read<u32>(next + 8), length = phys::read<u32>(next + 12);
        if (type == 1)
            for (u32 i = 0; i < length / 20; i++) {
                u64 e = next + 16 + 20 * i;
                out.push_back({phys::read<u64>(e), phys::read<u64>(e + 8), phys::read<u32>(e + 16)});
            }
        next = phys::read<u64>(next);
    }
    if (extensions)
        *extensions = count;
    return out;
}

TEST_P(MemoryServices, ConversionMergesMapsTypesAndKeepsGaps)
{
    firmware_env env(GetParam());
    // The stub's own pool allocations are kept out of the reported map, so the expected list
    // follows from base_map alone.
    env.fw.report_allocations = false;
    env.fw.base_map = {
        {7, 0x0, 1, 0},               // RAM
        {7, 0x1000, 1, 0},            // adjacent RAM: merges
        {4, 0x2000, 2, 0},            // boot-services data: RAM too, merges
        {7, 0x5000, 1, 0},            // gap before: new entry
        {20, 0x6000, 1, 0},           // unknown type: skipped, previous stays
        {7, 0x6000, 1, 0},            // still merges with the 0x5000 entry
        {0, 0x7000, 1, 0},            // reserved
        {5, 0x8000, 1, 0},            // runtime code: reserved, merges
        {8, 0x9000, 1, 0},            // unusable
        {9, 0xA000, 1, 0},            // ACPI reclaim
        {10, 0xB000, 1, 0},           // ACPI NVS
        {11, 0xC000, 1, 0},           // MMIO: reserved
        {14, 0xD000, 1, 0},           // persistent
        {15, 0xE000, 1, 0},           // beyond the table: skipped
        {7, 0x100000, 1, 0x40000},    // specific-purpose: soft reserved
        {7, 0x101000, 1, 0},          // RAM after soft reserved: no merge
        {13, 0x200000, 1, 0},         // PAL code: reserved
    };
    exit_run r;
    run_exit_boot(env, r);
    ASSERT_FALSE(r.halted);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(env.fw.boot_services_exited);
    // The first three descriptors join into 1 + 1 + 2 pages, 0x4000 bytes. The skipped type at
    // 0x6000 does not break the run, so 0x5000 and 0x6000 make 0x2000 bytes. Types 0 and 5 both
    // become reserved and join at 0x7000. Joining needs the same resulting type and touching
    // addresses, so RAM at 0x101000 stays apart from the soft-reserved page below it.
    std::vector<range> want = {
        {0x0, 0x4000, 1},     {0x5000, 0x2000, 1}, {0x7000, 0x2000, 2}, {0x9000, 0x1000, 5},
        {0xA000, 0x1000, 3},  {0xB000, 0x1000, 4}, {0xC000, 0x1000, 2}, {0xD000, 0x1000, 7},
        {0x100000, 0x1000, 0xEFFFFFFF}, {0x101000, 0x1000, 1}, {0x200000, 0x1000, 2},
    };
    EXPECT_EQ(handed_over(r.page), want);
    const u8* raw = reinterpret_cast<const u8*>(&r.page);
    u32 alt;
    std::memcpy(&alt, raw + 0x1E0, 4);
    EXPECT_EQ(alt, 0x8000u);
    // The four characters name the firmware's width, which tells the kernel which table layout to
    // read.
    EXPECT_EQ(std::memcmp(raw + 0x1C0, env.fw.is64() ? "EL64" : "EL32", 4), 0);
}

TEST_P(MemoryServices, ConversionWithoutSoftReserve)
{
    firmware_env env(GetParam());
    env.fw.report_allocations = false;
    // With the option set, the specific-purpose attribute is ignored and the page counts as RAM,
    // so it joins its neighbour into one entry of 0x2000 bytes.
    opt_nosoftreserve = 1;
    env.fw.base_map = {{7, 0x100000, 1, 0x40000}, {7, 0x101000, 1, 0}};
    exit_run r;
    run_exit_boot(env, r);
    EXPECT_EQ(handed_over(r.page), (std::vector<range>{{0x100000, 0x2000, 1}}));
}

// n descriptors alternating types so that none merge, or all RAM in runs.
std::vector<su::descriptor> map_of(u32 n, u32 run)
{
    std::vector<su::descriptor> m;
    u64 a = 0x100000;
    for (u32 i = 0; i < n; i++) {
        // A one-page hole goes before each new run except the first. With run 1, descriptor i
        // starts at 0x100000 + i * 0x2000, and neither its type nor its address lets it join the
        // one before. With 200 descriptors in runs of 20, the holes leave 10 entries.
        bool gap = (i % run) == 0 && i;
        a += gap ? 0x1000 : 0;
        m.push_back({run == 1 ? (i % 2 ? 7u : 9u) : 7u, a, 1, 0});
        a += 0x1000;
    }
    return m;
}

TEST_P(MemoryServices, ConversionSizes)
{
    struct Case {
        // The page holds 128 entries and the rest go to the type-1 record at 20 bytes each: 130
        // entries leave 2, so 40 bytes. The extension is allocated from the number of descriptors,
        // before merging is known. That is why 121 descriptors, or 200 that merge into 10 entries,
        // cost a pool allocation yet link no record.
        u32 descriptors, run;
        bool extension_allocated;
        u32 entries, in_page;
        u32 record_length; // 0: no type-1 record
    } cases[] = {
        {120, 1, false, 120, 120, 0},
        {121, 1, true, 121, 121, 0},
        {130, 1, true, 130, 128, 40},
        {200, 20, true, 10, 10, 0},
        {200, 1, true, 200, 128, 72 * 20},
    };
    for (auto c : cases) {
        firmware_env env(GetParam());
        env.fw.report_allocations = false;
        env.fw.base_map = map_of(c.descriptors, c.run);
        exit_run r;
        // A loader's record already on the chain: the type-1 record goes after it.
        u64 loader_record = env.fw.firmware_pool(32);
        phys::write<u32>(loader_record + 8, 0x99);
        r.page.header.boot_data_head = loader_record;
        run_exit_boot(env, r);
        SCOPED_TRACE(testing::Message() << c.descriptors << " descriptors");
        ASSERT_FALSE(r.halted);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        int pools = 0;
        for (auto& call : env.fw.log)
            pools += call.which == su::ALLOCATE_POOL;
        // One pool allocation holds the memory map and the second, where expected, is the
        // extension. The loader's own record does not show in the log.
        EXPECT_EQ(pools, c.extension_allocated ? 2 : 1);
        u64 records = 0;
        auto got = handed_over(r.page, &records);
        EXPECT_EQ(got.size(), c.entries);
        EXPECT_EQ(reinterpret_cast<const u8*>(&r.page)[0x1E8], c.in_page);
        // The loader's record counts as one, so a second means that the type-1 record was linked.
        EXPECT_EQ(records, c.record_length ? 2u : 1u);
        if (c.record_length) {
            // The new record hangs off the loader's record, not in front of it, and has to end the
            // chain with a next address of zero.
            u64 ext = phys::read<u64>(loader_record);
            EXPECT_EQ(phys::read<u32>(ext + 8), 1u);
            EXPECT_EQ(phys::read<u32>(ext + 12), c.record_length);
            EXPECT_EQ(phys::read<u64>(ext), 0u);
        }
        // Nothing merges in these maps, so entry i has to match descriptor i, across the step from
        // the page to the record at entry 128. Even ones are type 9, which becomes 3, and odd ones
        // are RAM, which becomes 1.
        if (c.run == 1) {
            for (u32 i = 0; i < got.size(); i++)
                EXPECT_EQ(got[i], (range{env.fw.base_map[i].start, 0x1000, i % 2 ? 1u : 3u})) << i;
        }
    }
}

// The map's type-1 record behind a loader's chain of 4096 records would be
// one more than the walkers accept: boot services are gone, so the stub
// halts (as for any failed conversion) rather than hand over a chain that
// does not end, or a map without its tail.
TEST_P(MemoryServices, ExtensionPastTheChainBoundHalts)
{
    for (u32 records : {4095u, 4096u}) {
        SCOPED_TRACE(records);
        firmware_env env(GetParam());
        env.fw.report_allocations = false;
        // 130 unmerged descriptors overflow the page by two entries, so the conversion cannot do
        // without the extra record.
        env.fw.base_map = map_of(130, 1);
        exit_run r;
        u64 last = efi_test::loader_chain(env.fw, r.page, records);
        run_exit_boot(env, r);
        // 4095 records plus the new one make 4096, which is still accepted, while 4096 would
        // become 4097.
        EXPECT_EQ(r.halted, records == 4096);
        u64 ext = phys::read<u64>(last);
        if (records == 4095) {
            ASSERT_NE(ext, 0u);
            EXPECT_EQ(phys::read<u32>(ext + 8), 1u);
        } else {
            EXPECT_EQ(ext, 0u) << "nothing linked past the bound";
        }
    }
}

TEST_P(MemoryServices, StaleKeyIsRetriedOnceWithTheRefreshedMap)
{
    firmware_env env(GetParam());
    env.fw.base_map = map_of(4, 1);
    // The first ExitBootServices is answered as if the map key were stale, and the second goes
    // through.
    env.fw.exit_refusals = 1;
    exit_run r;
    run_exit_boot(env, r);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(env.fw.count(su::EXIT_BOOT_SERVICES), 2);
    // After the first ExitBootServices only GetMemoryMap and the second one.
    size_t first = 0;
    while (env.fw.log[first].which != su::EXIT_BOOT_SERVICES)
        first++;
    for (size_t i = first + 1; i < env.fw.log.size(); i++)
        EXPECT_TRUE(env.fw.log[i].which == su::GET_MEMORY_MAP || env.fw.log[i].which == su::EXIT_BOOT_SERVICES);
    EXPECT_EQ(env.fw.log.back().args[1], env.fw.map_key) << "the refreshed key";
    u64 map = env.fw.config_table(MEMORY_MAP_GUID_TEXT);
    // The refreshed map has to land in the record already published, key included, because a new
    // one can no longer be allocated or installed.
    EXPECT_EQ(phys::read<u64>(map + 0x18), env.fw.map_key);
    const u8* raw = reinterpret_cast<const u8*>(&r.page);
    u32 lo, hi;
    std::memcpy(&lo, raw + 0x1C0 + 16, 4);
    std::memcpy(&hi, raw + 0x1C0 + 28, 4);
    // The page keeps the map address as two 32-bit halves at +16 and +28 of the firmware block. It
    // points at the descriptors, 0x28 bytes into the record, not at the record's own header.
    EXPECT_EQ((u64(hi) << 32) | lo, map + 0x28);
}

// Once ExitBootServices has been called, successful or not, the firmware
// takes nothing but GetMemoryMap and ExitBootServices (the simulator fails
// the test on any other call): a failure from there on halts.
TEST_P(MemoryServices, FailureAfterTheFirstExitCallHalts)
{
    struct Case {
        const char* name;
        int refusals;       // EFI_INVALID_PARAMETER answers
        u64 first_status;   // another answer to the first call, 0: none
        bool retry_fill_lies; // the refreshed map claims more than its buffer
        int exits;
        su::service last;
    } cases[] = {
        {"SecondRefusal", 2, 0, false, 2, su::EXIT_BOOT_SERVICES},
        {"FirstCallFailsOtherwise", 0, su::ERR | 7, false, 1, su::EXIT_BOOT_SERVICES},
        {"RefreshedMapRefused", 1, 0, true, 1, su::GET_MEMORY_MAP},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        env.fw.base_map = map_of(4, 1);
        env.fw.exit_refusals = c.refusals;
        // A refusal other than EFI_INVALID_PARAMETER does not mean a stale key, so the expected
        // count is one exit call with no retry.
        if (c.first_status)
            env.fw.fail_call(su::EXIT_BOOT_SERVICES, 1, c.first_status);
        if (c.retry_fill_lies)
            env.fw.answer_memory_map = [&](u8* buffer, u64 have, su::map_answer& a) {
                // The condition picks the refill alone: a buffer is given, and one exit has
                // already been tried. The earlier sizing and fill stay truthful, so the run gets
                // as far as the refused exit.
                if (buffer && env.fw.count(su::EXIT_BOOT_SERVICES) == 1) {
                    a.status = su::SUCCESS;
                    // One 48-byte descriptor more than the buffer holds, reported together with
                    // success, so the status alone does not give the lie away.
                    a.map_size = have + 48;
                }
            };
        exit_run r;
        run_exit_boot(env, r);
        EXPECT_TRUE(r.halted);
        EXPECT_EQ(env.fw.count(su::EXIT_BOOT_SERVICES), c.exits);
        EXPECT_FALSE(env.fw.boot_services_exited);
        EXPECT_EQ(env.fw.log.back().which, c.last) << "the last call";
    }
}

// Firmware whose map sizes cannot be meant: a descriptor size no firmware
// uses (at the sizing or at the fill), sizes whose record would wrap, a
// filled map larger than its buffer. Each is refused with one status before
// ExitBootServices, at whichever call the lie comes.
TEST_P(MemoryServices, ImpossibleMapSizesAreRefusedBeforeTheExit)
{
    bool wide = GetParam() == width::w64;
    // The largest values a UINTN of this width carries.
    const u64 huge_size = wide ? 1ull << 61 : 0x80000000u;
    // Adding the spare room of 8 * 48 = 0x180 bytes carries past the top of a UINTN: 0xFFFFFF00 +
    // 0x180 is 0x80 in 32 bits.
    const u64 wrapping = wide ? ~0ull - 0x100 : 0xFFFFFF00u;
    using lie = std::function<void(int call, u8* buffer, u64 have, su::map_answer&)>;
    struct Case {
        const char* name;
        lie answer;
    } cases[] = {
        {"HugeDescriptorSizeEverywhere", [&](int, u8*, u64, su::map_answer& a) { a.descriptor_size = huge_size; }},
        {"DescriptorSizeGrowsAtTheFill",
         [&](int, u8* buffer, u64, su::map_answer& a) {
             // A null buffer marks a sizing call, so this lie comes after the record has been
             // sized with the true descriptor size.
             if (buffer)
                 a.descriptor_size = wide ? 1ull << 32 : 0x10000;
         }},
        {"DescriptorSizeJustPastTheBound",
         [&](int, u8* buffer, u64, su::map_answer& a) {
             if (buffer)
                 a.descriptor_size = 0x1001;
         }},
        {"HugeDescriptorSizeAtTheFirstSizingOnly",
         [&](int call, u8*, u64, su::map_answer& a) {
             // Later calls answer truthfully, so the bad value has to be refused where it first
             // appears.
             if (call == 1)
                 a.descriptor_size = 0xFFFFFFFF;
         }},
        {"RecordSizeThatWraps",
         [&](int call, u8*, u64, su::map_answer& a) {
             if (call == 2)
                 a.map_size = wrapping;
         }},
        {"FilledMapLargerThanItsBuffer",
         [&](int, u8* buffer, u64 have, su::map_answer& a) {
             // Ten descriptors past the end: a walk that believed this size would read beyond the
             // record.
             if (buffer)
                 a.map_size = have + 10 * 48;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        env.fw.base_map = map_of(4, 1);
        env.fw.answer_memory_map = [&](u8* buffer, u64 have, su::map_answer& a) {
            // The count already includes the call being answered, so the first call arrives as 1.
            c.answer(env.fw.count(su::GET_MEMORY_MAP), buffer, have, a);
        };
        exit_run r;
        run_exit_boot(env, r);
        // Boot services are still there at this point, so the stub returns an error to its caller
        // instead of halting.
        EXPECT_FALSE(r.halted);
        EXPECT_EQ(r.status, EFI_UNSUPPORTED);
        EXPECT_EQ(env.fw.count(su::EXIT_BOOT_SERVICES), 0);
        EXPECT_EQ(env.fw.config_table(MEMORY_MAP_GUID_TEXT), 0u) << "no record published";
    }
}

// The bound itself is a descriptor size the stub takes.
TEST_P(MemoryServices, DescriptorsAtTheBoundAreConverted)
{
    firmware_env env(GetParam());
    env.fw.report_allocations = false;
    env.fw.base_map = {{7, 0x100000, 2, 0}, {9, 0x300000, 1, 0}};
    // The descriptor's fields take up a small part of this stride. The second descriptor is found
    // only if the walk steps by the reported size and not by the size of the structure.
    env.fw.descriptor_size = 0x1000;
    exit_run r;
    run_exit_boot(env, r);
    ASSERT_FALSE(r.halted);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(handed_over(r.page), (std::vector<range>{{0x100000, 0x2000, 1}, {0x300000, 0x1000, 3}}));
}

TEST_P(MemoryServices, SmallDescriptorsAreRefusedBeforeTheExit)
{
    // A descriptor's fields take 40 bytes, so 39 is one short. A size of 0 would also break the
    // division that counts descriptors and keep a walk from advancing.
    for (u32 size : {0u, 8u, 39u}) {
        firmware_env env(GetParam());
        env.fw.base_map = map_of(4, 1);
        env.fw.descriptor_size = size;
        exit_run r;
        run_exit_boot(env, r);
        EXPECT_FALSE(r.halted);
        EXPECT_TRUE(efi_failed(r.status)) << size;
        EXPECT_EQ(env.fw.count(su::EXIT_BOOT_SERVICES), 0) << size;
    }
}

TEST_P(MemoryServices, SizingThatSucceedsIsUnsupported)
{
    firmware_env env(GetParam());
    // A sizing call that reports success has not given a usable size. The boot exit turns this
    // into EFI_UNSUPPORTED, whereas fetch_memory_map on its own answers EFI_LOAD_ERROR.
    env.fw.fail(su::GET_MEMORY_MAP, EFI_SUCCESS);
    exit_run r;
    run_exit_boot(env, r);
    EXPECT_EQ(r.status, EFI_UNSUPPORTED);
}

void call_after_exit() { efi::stall(1); }

TEST_P(MemoryServices, NoCallAfterTheExit)
{
    firmware_env env(GetParam());
    env.fw.base_map = map_of(4, 1);
    exit_run r;
    run_exit_boot(env, r);
    ASSERT_TRUE(env.fw.boot_services_exited);
    // The macro passes only if the statement raises exactly one non-fatal failure containing this
    // text, so it checks the simulator's own guard, which the other exit tests lean on.
    EXPECT_NONFATAL_FAILURE(call_after_exit(), "Stall called after ExitBootServices");
}

} // namespace
