// decompressor_main against the simulated machine: the page edits and the
// console set-up it makes before placement, the four destination checks in
// their order with their messages, the identity map of the kernel's whole
// footprint, and the unpacked kernel's entry address.
// The command line carries "nokaslr", so the placement leaves both
// addresses as the entry code passed them.
#include "support/test_kernel.h"

#include "decompressor/console.h"
#include "decompressor/decompressor_main.h"
#include "decompressor/heap.h"
#include "placement/identity_map.h"
#include "sim/layout.h"
#include "sim/mmu.h"
#include "support/paging_globals.h"

namespace unpack_testing {
namespace {

constexpr u64 PAGE = 0x90000;
constexpr u64 CMDLINE = 0x92000;
constexpr u64 OUTPUT = 0x8000000;
constexpr u64 GIB = 0x40000000;
constexpr u64 MIB = 0x100000;
// The identity maps as identity_maps_setup starts them on a loader's
// road: an empty top-level table and a pool behind it.
constexpr u64 TOP_TABLE = 0x4000000;
constexpr u64 POOL_BYTES = 0x20000;
constexpr char CMDLINE_TEXT[] = "nokaslr earlyprintk=serial,ttyS0,115200";

class decompressor_main_test : public machine_test {
protected:
    void SetUp() override
    {
        machine_test::SetUp();
        // The first MiB: BIOS data area, page, command line, text memory and
        // the ROM area the RSDP scan reads.
        sim::map_region(0, 0x100000);
        page = reinterpret_cast<boot_parameter_page*>(sim::host(PAGE, 4096));
        std::memcpy(sim::host(CMDLINE, sizeof CMDLINE_TEXT), CMDLINE_TEXT, sizeof CMDLINE_TEXT);
        page->header.cmdline_address_low = u32(CMDLINE);
        load_kernel();
        start_fresh_identity_maps(TOP_TABLE, POOL_BYTES);
    }

    void TearDown() override
    {
        restore_paging_start_values();
        machine_test::TearDown();
    }

    // A kernel of one 2 MiB-aligned segment whose entry lies 0x40 bytes in.
    void load_kernel()
    {
        test_kernel k;
        k.entry = PHYS_BASE + 0x40;
        bytes data(0x200);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = u8(i * 5 + 3);
        k.segments.push_back({PT_LOAD_TYPE, PHYS_BASE, 0x200000, data});
        kernel = k.build();
        sim::image().payload = payload_of(kernel);
        auto& c = sim::image().constants;
        c.packed_length = u32(sim::image().payload.size());
        c.unpacked_length = u32(kernel.size());
        c.relocation_span = 0x200;
        c.kernel_memory_footprint = 0x200000;
        sim::map_region(OUTPUT, 0x200000);
    }

    u64 run(u64 output = OUTPUT) { return decompressor_main(page, output); }

    boot_parameter_page* page = nullptr;
    bytes kernel;
};

TEST_F(decompressor_main_test, returns_the_entry_of_the_kernel_unpacked_at_output)
{
    EXPECT_EQ(run(), OUTPUT + 0x40);
    EXPECT_EQ(0, std::memcmp(sim::host(OUTPUT, 0x200), kernel.data() + 0x1000, 0x200));
}

TEST_F(decompressor_main_test, clears_only_the_randomized_flag_of_a_clean_page)
{
    page->header.loader_flags = 0x83;
    page->acpi_root_address = 0xE1230; // a loader's value is kept
    page->keyboard_flags = 0x5A;
    run();
    EXPECT_EQ(page->header.loader_flags, 0x81);
    EXPECT_EQ(page->acpi_root_address, 0xE1230u);
    EXPECT_EQ(page->keyboard_flags, 0x5A);
    EXPECT_EQ(boot_page, page);
}

TEST_F(decompressor_main_test, sanitises_a_dirty_page_before_looking_for_the_acpi_root)
{
    page->clear_sentinel = 0xFF;
    page->acpi_root_address = 0xE1230;
    page->keyboard_flags = 0x5A;
    page->display_edid[7] = 0x77;
    page->display.ega_info = 0x1234;
    run();
    EXPECT_EQ(page->clear_sentinel, 0);
    EXPECT_EQ(page->keyboard_flags, 0);
    EXPECT_EQ(page->display_edid[7], 0);
    EXPECT_EQ(page->display.ega_info, 0x1234); // display_info is kept
    EXPECT_EQ(page->acpi_root_address, 0u);    // cleared, then nothing found in the empty BIOS areas
    EXPECT_EQ(page->header.cmdline_address_low, CMDLINE);
}

TEST_F(decompressor_main_test, text_screen_and_port_operations_from_the_page)
{
    struct screen_case {
        const char* name;
        u8 mode, rows, columns;
        u32 port;
        u64 memory;
    } const cases[] = {
        {"monochrome", 7, 25, 80, 0x3B4, 0xB0000},
        {"colour", 3, 50, 132, 0x3D4, 0xB8000},
        {"mode 0", 0, 0, 80, 0x3D4, 0xB8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->display.video_mode = c.mode;
        page->display.text_rows = c.rows;
        page->display.text_columns = c.columns;
        page->display.cursor_row = 0;
        page->display.cursor_column = 0;
        run();
        EXPECT_EQ(video_port, c.port);
        EXPECT_EQ(video_memory, c.memory);
        EXPECT_EQ(screen_rows, c.rows);
        EXPECT_EQ(screen_columns, c.columns);
        EXPECT_EQ(port_access_ops.read8, &port_read8);
        EXPECT_EQ(port_access_ops.write8, &port_write8);
        EXPECT_EQ(port_access_ops.write16, &port_write16);
        EXPECT_EQ(heap_start, reinterpret_cast<u64>(heap_area));
        EXPECT_EQ(heap_end, heap_start + 0x10000);
    }
}

// The checks in their order: each row breaks the named check and every
// later one, so only the order gives the expected message.
TEST_F(decompressor_main_test, destination_checks_in_their_order)
{
    constexpr u64 TOO_HIGH = u64(1) << 46;
    struct check_case {
        const char* name;
        u64 output;
        u64 heap_address;
        u64 footprint;
        const char* message;
    } const cases[] = {
        {"output not 2 MiB aligned", OUTPUT + 0x1000, TOO_HIGH, GIB, "Destination physical address inappropriately aligned"},
        {"output aligned to 1 MiB only", OUTPUT + 0x100000, 0x7E0000, 0x200000,
         "Destination physical address inappropriately aligned"},
        {"heap at 2^46", OUTPUT, TOO_HIGH, GIB, "Destination address too large"},
        {"heap far above", OUTPUT, ~u64(0) - 0xFFFF, 0x200000, "Destination address too large"},
        {"kernel end past 1 GiB", OUTPUT, TOO_HIGH - 0x10000, GIB - 0x1000000 + 1,
         "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::image().heap_area_address = c.heap_address;
        sim::image().constants.kernel_memory_footprint = c.footprint;
        EXPECT_TRUE(halts_with([&] { run(c.output); }, c.message));
    }
}

// Footprints near 2^64 (as a damaged facts file could give): neither the
// rounding to 2 MiB nor the end at the virtual offset may wrap to a small
// kernel that seems to fit.
TEST_F(decompressor_main_test, footprint_near_2_64_halts)
{
    for (u64 footprint : {~u64(0) - 0xFFF, u64(0xFFFFFFFFFF001000)}) {
        SCOPED_TRACE(footprint);
        sim::image().constants.kernel_memory_footprint = footprint;
        EXPECT_TRUE(halts_with([&] { run(); }, "Destination virtual address is beyond the kernel mapping area"));
    }
}

TEST_F(decompressor_main_test, kernel_ending_exactly_at_1_gib_is_accepted)
{
    // 16 MiB of virtual offset + 1 GiB - 16 MiB of kernel.
    sim::image().constants.kernel_memory_footprint = GIB - 0x1000000;
    EXPECT_EQ(run(), OUTPUT + 0x40);
}

// The kernel clears its zero-initialised area on the tables it is handed,
// with no exception handler left to map what it touches.
TEST_F(decompressor_main_test, maps_the_whole_footprint_one_to_one_in_2_mib_pages)
{
    struct footprint_case {
        const char* name;
        u64 footprint;
        u64 mapped; // the footprint rounded up to 2 MiB
    } const cases[] = {
        {"one 2 MiB page", 0x200000, 2 * MIB},
        {"past the unpacked bytes", 0x6F1000, 8 * MIB},
        {"a whole gigabyte less the offset", GIB - 0x1000000, GIB - 16 * MIB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::image().constants.kernel_memory_footprint = c.footprint;
        run();
        for (u64 at = OUTPUT; at < OUTPUT + c.mapped; at += 2 * MIB) {
            for (u64 address : {at, at + 2 * MIB - 1}) {
                sim::translation t = sim::walk(TOP_TABLE, false, address);
                ASSERT_TRUE(t.ok()) << std::hex << address;
                EXPECT_EQ(t.physical, address);
                EXPECT_EQ(t.page_size, 2 * MIB);
                EXPECT_TRUE(t.writable);
            }
        }
        EXPECT_FALSE(sim::walk(TOP_TABLE, false, OUTPUT - 1).ok());
        EXPECT_FALSE(sim::walk(TOP_TABLE, false, OUTPUT + c.mapped).ok());
    }
}

TEST_F(decompressor_main_test, the_unpacked_length_counts_when_it_is_the_larger)
{
    sim::image().constants.kernel_memory_footprint = 0x200000;
    sim::image().constants.unpacked_length = u32(GIB - 0x1000000 + 1);
    EXPECT_TRUE(halts_with([&] { run(); }, "Destination virtual address is beyond the kernel mapping area"));
}

} // namespace
} // namespace unpack_testing
