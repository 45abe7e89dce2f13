// choose_kernel_placement as the decompressor calls it: "nokaslr", the
// avoid ranges it fills, the warnings word for word, the physical choice
// as the entropy picks it, the virtual choice, and the SRAT's fixed ranges.
#include "placement_support.h"

#include "decompressor/firmware_tables.h"
#include "placement/entropy.h"
#include "placement/paging_levels.h"

namespace placement_testing {
namespace {

// At 27 MiB this lies above the loader's output, and the 80 MiB buffer set in SetUp runs from that
// output to 100 MiB. The 7 MiB between output and payload cannot hold IMAGE, so with plain RAM the
// first usable slot is at 100 MiB.
constexpr u64 INPUT = 0x1800000 + 0x300000;   // payload inside the loaded image
constexpr u64 LOADER_OUTPUT = 0x1400000;       // 20 MiB, from the entry code
constexpr u64 IMAGE = 0x4000000;               // 64 MiB
constexpr u64 DEFAULT_VIRTUAL = 0x1000000;

const std::string NO_REGION = "Physical KASLR disabled: no suitable memory region!";
const std::string INVALID = "Invalid physical address chosen!\n";

class choose : public placement_machine {
protected:
    void SetUp() override
    {
        placement_machine::SetUp();
        page->header.image_buffer_size = 0x5000000;
        paging_5level = 0;
    }
    void TearDown() override
    {
        // The five-level test sets this to 1, and a later test outside this fixture must not start
        // with it.
        paging_5level = 0;
        placement_machine::TearDown();
    }
    // output and virt go in as the loader's choice and come back as the result, so both are set
    // again before each call. The simulated machine is kept; a test that needs a new one calls
    // restart().
    void run(u64 image = IMAGE)
    {
        output = LOADER_OUTPUT;
        virt = DEFAULT_VIRTUAL;
        choose_kernel_placement(INPUT, &output, image, &virt);
    }
    bool randomized() const { return page->header.loader_flags & LOADER_FLAG_RANDOMIZED; }
    // The entropy the call drew for its n-th value (TSC present, counting from 0).
    u64 entropy(u64 tsc) const { return reference_fold(reference_hash(reinterpret_cast<const u8*>(page)) ^ tsc); }

    u64 output = 0, virt = 0;
};

TEST_F(choose, nokaslr_changes_nothing_but_warns)
{
    const char* lines[] = {"nokaslr", "root=/dev/sda nokaslr quiet", "mem=4G\tnokaslr"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        restart();
        page->header.image_buffer_size = 0x5000000;
        set_cmdline(line);
        add_memory(0, 8 * GiB);
        run();
        EXPECT_EQ(printed(), warned("KASLR disabled: 'nokaslr' on cmdline."));
        EXPECT_EQ(output, LOADER_OUTPUT);
        EXPECT_EQ(virt, DEFAULT_VIRTUAL);
        EXPECT_FALSE(randomized());
        EXPECT_EQ(placement.memory_limit, 0u); // nothing else ran
    }
}

TEST_F(choose, nokaslr_only_as_a_bare_word)
{
    script_cpu({.tsc = true});
    set_cmdline("nokaslr=1 xnokaslr nokaslrx");
    add_memory(0, 8 * GiB);
    run();
    EXPECT_TRUE(randomized());
    EXPECT_EQ(printed(), "");
    // The payload range rules out a slot at the minimum itself, so any other value shows that a
    // slot was chosen.
    EXPECT_NE(output, LOADER_OUTPUT);
}

TEST_F(choose, avoid_ranges_from_the_page)
{
    set_cmdline("quiet splash");
    page->header.ramdisk_address_low = 0x30000000;
    page->ramdisk_address_high = 1;
    page->header.ramdisk_length_low = 0x800000;
    page->ramdisk_length_high = 0;
    add_memory(0, 2 * GiB);
    run();
    const auto& a = placement.avoid_ranges;
    EXPECT_EQ(a[0].start, INPUT);
    // The range starts at the payload but ends with the buffer: 0x6400000 - 0x1B00000 = 0x4900000,
    // 73 MiB.
    EXPECT_EQ(a[0].size, LOADER_OUTPUT + 0x5000000 - INPUT);
    EXPECT_EQ(a[1].start, 0x130000000u);
    EXPECT_EQ(a[1].size, 0x800000u);
    EXPECT_EQ(a[2].start, CMDLINE_ADDRESS);
    EXPECT_EQ(a[2].size, 13u); // "quiet splash" and its zero
    EXPECT_EQ(a[3].start, PAGE_ADDRESS);
    EXPECT_EQ(a[3].size, 4096u);
    EXPECT_EQ(placement.memory_limit, 1ull << 46);
}

TEST_F(choose, command_line_range_counts_at_most_2047_bytes)
{
    set_cmdline(std::string(3000, 'x'));
    run();
    EXPECT_EQ(placement.avoid_ranges[2].size, 2048u);
}

TEST_F(choose, no_command_line_randomises_both)
{
    script_cpu({.tsc = true});
    add_memory(0, 8 * GiB);
    run();
    EXPECT_TRUE(randomized());
    EXPECT_EQ(placement.avoid_ranges[2].start, 0u);
    EXPECT_EQ(placement.avoid_ranges[2].size, 0u);
    EXPECT_EQ(printed(), "");
    EXPECT_NE(output, LOADER_OUTPUT);
    EXPECT_GE(output, LOADER_OUTPUT);
}

TEST_F(choose, five_level_paging_raises_the_limit)
{
    paging_5level = 1;
    run();
    EXPECT_EQ(placement.memory_limit, 1ull << 52);
}

TEST_F(choose, entropy_k_picks_slot_k)
{
    // Two RAM regions below the limit; the page pattern and the counter
    // decide the entropy, which the reference recomputes.
    script_cpu({.tsc = true});
    sim::cpu().tsc = 0x1234500;
    // The simulated counter adds the step before it returns a value: the first draw, for the
    // physical slot, sees 0x1234577 and the second, for the virtual one, 0x12345EE.
    sim::cpu().tsc_step = 0x77;
    add_memory(0, 0x9F000);
    add_memory(0x100000, 3 * GiB - 0x100000);
    add_memory(4 * GiB, 2 * GiB + 6 * MiB);
    for (u32 i = 0; i < 16; ++i)
        page->disk_signatures[i] = 0x9E3779B9u * (i + 1);
    run();

    // Candidates: from the minimum (the loader's 20 MiB) the payload and
    // buffer up to 100 MiB leave no room, so [100M, 3G); then [4G, 6G + 6M).
    ASSERT_EQ(placement.slot_run_count, 2u);
    // The + 1 counts the slot at the start of the run: 2908 / 2 + 1 = 1455 here and 1990 / 2 + 1 =
    // 996 in the second run, 2451 together.
    u64 first = (3 * GiB - 100 * MiB - IMAGE) / (2 * MiB) + 1;
    u64 second = (2 * GiB + 6 * MiB - IMAGE) / (2 * MiB) + 1;
    ASSERT_EQ(placement.slot_total, first + second);
    // entropy() hashes the page as the call left it, so this holds only if the page does not
    // change after the first draw. Slots are numbered through the runs in order: k = 1454 is the
    // last below 3 GiB, k = 1455 is 4 GiB itself.
    u64 k = entropy(0x1234500 + 0x77) % (first + second);
    u64 want = k < first ? 100 * MiB + k * 2 * MiB : 4 * GiB + (k - first) * 2 * MiB;
    EXPECT_EQ(output, want);
    // The window is 1 GiB less its first 16 MiB, 1008 MiB: (1008 - 64) / 2 + 1 = 473 slots, the
    // last at 960 MiB, where the image ends exactly at 1 GiB.
    u64 n = (0x3F000000 - IMAGE) / (2 * MiB) + 1;
    EXPECT_EQ(virt, DEFAULT_VIRTUAL + (entropy(0x1234500 + 2 * 0x77) % n) * 2 * MiB);
    EXPECT_EQ(printed(), "");
}

TEST_F(choose, virtual_results_stay_in_the_window)
{
    script_cpu({.tsc = true});
    // These sizes leave 504, 473, 2 and 1 virtual slots. No RAM is added, since the virtual choice
    // does not depend on a physical one.
    const u64 images[] = {2 * MiB, IMAGE, 0x3F000000 - 2 * MiB, 0x3F000000};
    for (u64 image : images) {
        for (int i = 0; i < 40; ++i) {
            sim::cpu().tsc = u64(i) * 0x10001;
            run(image);
            EXPECT_EQ(virt % (2 * MiB), 0u);
            EXPECT_GE(virt, DEFAULT_VIRTUAL);
            EXPECT_LE(virt + image, GiB);
        }
    }
    // The largest image has exactly one position.
    EXPECT_EQ(virt, DEFAULT_VIRTUAL);
}

TEST_F(choose, image_larger_than_the_window_gets_one_virtual_slot)
{
    script_cpu({.tsc = true});
    for (int i = 0; i < 8; ++i) {
        sim::cpu().tsc = u64(i) * 12345;
        // 1 GiB exceeds the 1008 MiB window, so an unsigned window - image would wrap to a huge
        // slot count; the result has to stay at the default address.
        run(0x40000000);
        EXPECT_EQ(virt, DEFAULT_VIRTUAL);
    }
}

struct warning_case {
    const char* name;
    const char* cmdline;    // nullptr: none
    std::vector<std::pair<u64, u64>> ram;
    u64 loader_output;
    std::vector<std::string> warnings;
    bool physical_changed;
};

TEST_F(choose, warning_sequences)
{
    // INVALID precedes NO_REGION when the search finds nothing and the minimum is above 0; with a
    // minimum of 0 the empty result is not below it. In the first two cases NO_REGION comes alone:
    // 16 MiB + 64 MiB is above the 16 MiB limit, and the five user ranges overflow their map. In
    // the third, 96 MiB of RAM ends before the buffer does at 100 MiB, so no slot is left.
    const warning_case cases[] = {
        {"limit below minimum plus image", "mem=16M", {{0, 8 * GiB}}, 16 * MiB, {NO_REGION}, false},
        {"user map overflow", "memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", {{0, 8 * GiB}}, LOADER_OUTPUT, {NO_REGION}, false},
        {"no candidate, minimum above 0", nullptr, {{0, 96 * MiB}}, LOADER_OUTPUT, {INVALID, NO_REGION}, false},
        {"no candidate, minimum 0", nullptr, {}, 0, {NO_REGION}, false},
        {"no memory at all", nullptr, {}, LOADER_OUTPUT, {INVALID, NO_REGION}, false},
        {"repeated 1G huge pages, then a choice", "hugepagesz=1G hugepagesz=1G hugepages=1", {{0, 8 * GiB}},
         LOADER_OUTPUT, {"Repeatedly set hugeTLB page size of 1G!\n"}, true},
        {"a choice, silently", "memmap=64M$1G", {{0, 8 * GiB}}, LOADER_OUTPUT, {}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        script_cpu({.tsc = true});
        page->header.image_buffer_size = 0x5000000;
        if (c.cmdline)
            set_cmdline(c.cmdline);
        for (auto& r : c.ram)
            add_memory(r.first, r.second);
        output = c.loader_output;
        virt = DEFAULT_VIRTUAL;
        choose_kernel_placement(INPUT, &output, IMAGE, &virt);
        std::string want;
        for (auto& w : c.warnings)
            want += warned(w);
        EXPECT_EQ(printed(), want);
        EXPECT_EQ(output != c.loader_output, c.physical_changed);
        // The virtual address is randomised whatever the physical outcome.
        EXPECT_TRUE(randomized());
        EXPECT_EQ(virt % (2 * MiB), 0u);
        EXPECT_LE(virt + IMAGE, GiB);
    }
}

TEST_F(choose, mem_limit_keeps_every_candidate_below_it)
{
    script_cpu({.tsc = true});
    set_cmdline("mem=4G");
    add_memory(0x100000, 8 * GiB);
    run();
    ASSERT_GT(placement.slot_total, 0u);
    for (u32 i = 0; i < placement.slot_run_count; ++i) {
        const auto& r = placement.slot_runs[i];
        // Bounds the end of an image placed in the last slot of the run: with slots from 100 MiB
        // that slot is at 4032 MiB, and the image ends at 4 GiB.
        EXPECT_LE(r.base + (r.count - 1) * 2 * MiB + IMAGE, 4 * GiB);
    }
    EXPECT_LE(output + IMAGE, 4 * GiB);
}

TEST_F(choose, physical_choice_keeps_clear_of_everything_named)
{
    // Enough boots to land everywhere; every choice avoids the payload and
    // buffer, the RAM disk, the command line, the page, the records, the
    // indirect block and the "memmap" ranges.
    const std::string line = "memmap=256M$1G memmap=128M!0x90000000";
    for (int boot = 0; boot < 64; ++boot) {
        restart();
        script_cpu({.tsc = true});
        sim::cpu().tsc = u64(boot) * 0x9E3779B97F4A7C15ull;
        page->header.image_buffer_size = 0x5000000;
        set_cmdline(line);
        page->header.ramdisk_address_low = 0x60000000;
        page->header.ramdisk_length_low = 0x4000000;
        // The record's avoided range below ends at 0x50100010, 16 bytes past its data length,
        // because its header is covered too. The indirect block takes 0x28 bytes of its own
        // besides the area it points to.
        add_record(0x50000000, 1, 0x100000);
        add_indirect(0x48000000, 5, 0x70000000, 0x8000000);
        add_memory(0, 0x9F000);
        add_memory(0x100000, 0x7FF00000);
        run();
        ASSERT_NE(output, LOADER_OUTPUT);
        const std::pair<u64, u64> avoided[] = {{INPUT, LOADER_OUTPUT + 0x5000000}, {0x60000000, 0x64000000},
                                               {CMDLINE_ADDRESS, CMDLINE_ADDRESS + line.size() + 1},
                                               {PAGE_ADDRESS, PAGE_ADDRESS + 4096}, {0x50000000, 0x50100010},
                                               {0x48000000, 0x48000028}, {0x70000000, 0x78000000},
                                               {GiB, GiB + 256 * MiB}, {0x90000000, 0x98000000}};
        // Ranges are half-open, so an image that ends exactly where one starts, or starts where it
        // ends, is accepted.
        for (auto& r : avoided)
            EXPECT_TRUE(output + IMAGE <= r.first || output >= r.second) << std::hex << output;
        EXPECT_GE(output, LOADER_OUTPUT);
        EXPECT_LE(output + IMAGE, 0x80000000u);
    }
}

// A revision-0 RSDP in the BIOS area, an RSDT naming one SRAT with two
// memory-affinity structures: [2 GiB, 3 GiB) fixed, [3 GiB, 8 GiB)
// hot-pluggable.
void write_srat()
{
    constexpr u64 RSDP = 0xE0000, RSDT = 0x7100000, SRAT = 0x7100100;
    sim::map_region(0x400, 0x100);
    sim::map_region(RSDP, 0x20000);
    sim::map_region(RSDT, 0x1000);
    bytes rsdp(20, 0);
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    unpack_testing::put<u32>(rsdp, 16, u32(RSDT));
    // The 20 bytes must add up to 0 modulo 256. Byte 8 is still 0 while they are summed: 543 for
    // the signature and 23 for the address make 566, which is 54 modulo 256, so the checksum is
    // 202.
    u8 sum = 0;
    for (u8 b : rsdp)
        sum = u8(sum + b);
    rsdp[8] = u8(-sum);
    std::memcpy(sim::host(RSDP, 20), rsdp.data(), 20);

    bytes rsdt(40, 0);
    std::memcpy(rsdt.data(), "RSDT", 4);
    unpack_testing::put<u32>(rsdt, 4, 40);
    unpack_testing::put<u32>(rsdt, 36, u32(SRAT));
    std::memcpy(sim::host(RSDT, 40), rsdt.data(), 40);

    // The memory-affinity structures start at byte 48, after the 36-byte table header and 12
    // reserved bytes, and take 40 bytes each.
    bytes srat(48 + 2 * 40, 0);
    std::memcpy(srat.data(), "SRAT", 4);
    unpack_testing::put<u32>(srat, 4, u32(srat.size()));
    auto affinity = [&](std::size_t at, u64 base, u64 length, u32 flags) {
        srat[at] = 1;
        srat[at + 1] = 40;
        unpack_testing::put<u64>(srat, at + 8, base);
        unpack_testing::put<u64>(srat, at + 16, length);
        unpack_testing::put<u32>(srat, at + 28, flags);
    };
    affinity(48, 2 * GiB, GiB, 1);
    // Flag 1 means enabled and 2 hot-pluggable. Both structures are enabled, so the second flag
    // alone has to exclude this range.
    affinity(88, 3 * GiB, 5 * GiB, 1 | 2);
    std::memcpy(sim::host(SRAT, srat.size()), srat.data(), srat.size());
}

TEST_F(choose, only_memory_the_srat_calls_fixed)
{
    script_cpu({.tsc = true});
    write_srat();
    page->acpi_root_address = 0xE0000;
    add_memory(0x100000, 8 * GiB);
    run();
    EXPECT_EQ(placement.fixed_range_count, 1u);
    ASSERT_EQ(placement.slot_run_count, 1u);
    EXPECT_EQ(placement.slot_runs[0].base, 2 * GiB);
    // (1024 - 64) / 2 + 1 = 481 slots, the last at 3008 MiB, where the image ends at 3 GiB.
    EXPECT_EQ(placement.slot_runs[0].count, (GiB - IMAGE) / (2 * MiB) + 1);
    EXPECT_GE(output, 2 * GiB);
    EXPECT_LE(output + IMAGE, 3 * GiB);
}

TEST_F(choose, acpi_off_ignores_the_srat)
{
    script_cpu({.tsc = true});
    write_srat();
    page->acpi_root_address = 0xE0000;
    set_cmdline("acpi=off");
    add_memory(0x100000, 8 * GiB);
    run();
    EXPECT_EQ(placement.fixed_range_count, 0u);
    EXPECT_EQ(placement.slot_runs[0].base, 100 * MiB); // behind the payload and buffer
}

TEST_F(choose, firmware_memory_map_on_the_efi_road)
{
    script_cpu({.tsc = true});
    constexpr u64 MAP = 0x7200000;
    sim::map_region(MAP, 96);
    bytes b(96, 0);
    unpack_testing::put<u32>(b, 0, 7);
    unpack_testing::put<u64>(b, 8, 5 * GiB);
    unpack_testing::put<u64>(b, 24, GiB / 4096);
    // This descriptor covers [1 MiB, 1 GiB) and would give slots from 100 MiB if its attribute, at
    // byte 48 + 32, were ignored. The single run at 5 GiB shows that it is skipped.
    unpack_testing::put<u32>(b, 48, 7);
    unpack_testing::put<u64>(b, 56, 0x100000);
    unpack_testing::put<u64>(b, 72, 0x3FF00000 / 4096);
    unpack_testing::put<u64>(b, 80, 0x40000); // specific purpose: skipped
    std::memcpy(sim::host(MAP, 96), b.data(), 96);
    std::memcpy(page->firmware.loader_signature, "EL64", 4);
    page->firmware.firmware_map_address_low = u32(MAP);
    // The fields of a descriptor take 40 bytes, so the second one is found only by stepping with
    // this size.
    page->firmware.firmware_map_descriptor_size = 48;
    page->firmware.firmware_map_size = 96;
    page->firmware.system_table_low = 0x7300000; // not read by placement
    add_memory(0, 8 * GiB);                        // not this road's map
    run();
    ASSERT_EQ(placement.slot_run_count, 1u);
    EXPECT_EQ(placement.slot_runs[0].base, 5 * GiB);
    EXPECT_GE(output, 5 * GiB);
}

} // namespace
} // namespace placement_testing
