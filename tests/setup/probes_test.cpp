// Memory, keyboard, SpeedStep and disk probes against the scripted BIOS.
#include "setup_fixture.h"

#include "setup/rm_probes.h"

namespace setup_testing {
namespace {

using boot::rm_page;

class probes : public setup_test {};

TEST_F(probes, memory_map_entries_reach_the_page)
{
    bios().e820 = {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x7EE0000, 1}};
    boot::rm_memory_probe();
    ASSERT_EQ(rm_page.boot_memory_map_count, 3);
    // At the page's literal offsets: entry 2 at 0x2D0 + 40.
    auto page = reinterpret_cast<const u8*>(&rm_page);
    // Entries are 20 bytes, packed: address at 0, length at 8, type at 16. They are copied out
    // because such offsets need not be aligned.
    u64 address, length;
    u32 type;
    std::memcpy(&address, page + 0x2D0 + 40, 8);
    std::memcpy(&length, page + 0x2D0 + 48, 8);
    std::memcpy(&type, page + 0x2D0 + 56, 4);
    EXPECT_EQ(address, 0x100000u);
    EXPECT_EQ(length, 0x7EE0000u);
    EXPECT_EQ(type, 1u);
}

TEST_F(probes, memory_map_edges)
{
    // 128 entries of 20 bytes end at 0x2D0 + 0xA00 = 0xCD0, below the disk records at 0xD00, so
    // the 140 offered must be cut. A BIOS that stops returning its signature part way makes the
    // count 0, even with good entries before.
    struct {
        const char* name;
        void (*script)(bios_script&);
        int count;
    } const cases[] = {
        {"carry_on_first_call", [](bios_script& s) { s.e820_supported = false; }, 0},
        {"stops_after_128", [](bios_script& s) { s.e820.assign(140, {0x100000, 0x1000, 1}); }, 128},
        {"smap_lost_part_way_drops_the_map", [](bios_script& s) { s.e820_stop_smap_after = 2; }, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The common map is set before the case's script runs, so that a script can replace it or
        // change how the BIOS reports it.
        bios().e820 = {{0, 0x9FC00, 1}, {0x100000, 0x1000000, 1}, {0x2000000, 0x1000, 2}, {0x3000000, 0x1000, 2}};
        c.script(bios());
        boot::rm_memory_probe();
        EXPECT_EQ(rm_page.boot_memory_map_count, c.count);
        EXPECT_EQ(pc->pc.calls_to(0x15, 0x88), 1) << "the size probes still run";
    }
}

TEST_F(probes, two_entries_then_no_smap_leave_the_entries_with_count_0)
{
    bios().e820 = {{0, 0x9FC00, 1}, {0x100000, 0x1000000, 1}, {0x2000000, 0x1000, 2}};
    bios().e820_stop_smap_after = 2;
    boot::rm_memory_probe();
    // The entries already stored stay in the page, so a reader must go by the count and not by
    // what the map holds.
    EXPECT_EQ(rm_page.boot_memory_map_count, 0);
    u64 address = rm_page.boot_memory_map[1].address; // a copy: the record is packed
    EXPECT_EQ(address, 0x100000u);
}

TEST_F(probes, e801_sizes)
{
    // AX holds KiB from 1 MiB up and BX counts 64 KiB blocks above 16 MiB. A full AX of 0x3C00
    // lets both count: 0x100 × 64 + 0x3C00 = 0x7C00. A smaller AX leaves a gap below 16 MiB, so BX
    // is dropped. With AX and BX zero, CX and DX serve instead: 0x20 × 64 + 0x3C00 = 0x4400.
    // 0x3C01 is more than fits below 16 MiB and is refused.
    struct {
        u16 ax, bx, cx, dx;
        bool supported;
        u32 expected;
    } const cases[] = {
        {0x3C00, 0x100, 0, 0, true, 0x7C00}, {0x3000, 0x100, 0, 0, true, 0x3000},
        {0, 0, 0x3C00, 0x20, true, 0x4400},  {0x3C01, 0, 0, 0, true, 0xAAAA},
        {0x3C00, 0x100, 0, 0, false, 0xAAAA},
    };
    for (auto& c : cases) {
        SetUp();
        // The marker survives where the probe refuses the answer, which tells an untouched field
        // from a stored 0.
        rm_page.extended_memory_kb_alt = 0xAAAA;
        bios().e801_ax = c.ax;
        bios().e801_bx = c.bx;
        bios().e801_cx = c.cx;
        bios().e801_dx = c.dx;
        bios().e801_supported = c.supported;
        boot::rm_memory_probe();
        EXPECT_EQ(rm_page.extended_memory_kb_alt, c.expected) << std::hex << c.ax << " " << c.cx;
    }
}

TEST_F(probes, function_88_whatever_the_carry)
{
    bios().memory_88 = 0x3C00;
    boot::rm_memory_probe();
    EXPECT_EQ(rm_page.display.extended_memory_kb, 0x3C00);
}

TEST_F(probes, keyboard_flags_and_repeat_rate)
{
    bios().shift_flags = 0x42;
    boot::rm_keyboard_probe();
    EXPECT_EQ(rm_page.keyboard_flags, 0x42);
    ASSERT_EQ(pc->pc.calls.size(), 2u);
    EXPECT_EQ(pc->pc.calls[1].eax & 0xFFFF, 0x0305u);
    // BX of 0 asks for the fastest repeat rate and the shortest delay.
    EXPECT_EQ(pc->pc.calls[1].ebx & 0xFFFF, 0u);
}

TEST_F(probes, speedstep_registers_in_order)
{
    bios().speedstep = true;
    bios().speedstep_regs[0] = 1;
    bios().speedstep_regs[1] = 2;
    bios().speedstep_regs[2] = 3;
    bios().speedstep_regs[3] = 4;
    boot::rm_speedstep_probe();
    EXPECT_EQ(rm_page.speedstep_info[0], 1u);
    EXPECT_EQ(rm_page.speedstep_info[3], 4u);
    EXPECT_EQ(pc->pc.calls[0].edx, 0x47534943u);
}

// The signature goes in at 0x1B8 and the end mark 55 AA at 0x1FE. With valid false the mark is
// left out but the signature stays, so a test can see whether the probe stores it regardless.
std::vector<u8> mbr(u32 signature, bool valid = true)
{
    std::vector<u8> s(512, 0);
    std::memcpy(s.data() + 0x1B8, &signature, 4);
    if (valid) {
        s[0x1FE] = 0x55;
        s[0x1FF] = 0xAA;
    }
    return s;
}

class disks : public setup_test {
protected:
    void SetUp() override
    {
        setup_test::SetUp();
        // The probe reads sectors into the heap, so without one it would skip the signatures.
        // Tests about the limits set their own values afterwards.
        give_heap(0xFE00, 0xFE00);
    }
};

TEST_F(disks, records_and_signatures)
{
    bios().disks = {{0x80}, {0x81}, {0x82}};
    bios().disks[0].first_sector = mbr(0x11111111);
    bios().disks[1].first_sector = mbr(0x22222222, false);
    bios().disks[2].first_sector = mbr(0x33333333);
    bios().disks[1].edd = false;
    // The legacy call packs the top two cylinder bits above six sector bits, so 0xFF yields 0x3F
    // sectors as well as the upper part of the cylinder number.
    bios().disks[0].legacy_cl = 0xFF;
    set_cmdline("root=/dev/sda");
    boot::rm_disk_probe();
    EXPECT_EQ(screen(), "Probing EDD (edd=off to disable)... ok\r\n");
    EXPECT_EQ(rm_page.disk_info_count, 2);
    EXPECT_EQ(rm_page.disk_signatures[0], 0x11111111u);
    EXPECT_EQ(rm_page.disk_signatures[1], 0x22222222u) << "filled though the MBR lacks 0xAA55";
    EXPECT_EQ(rm_page.disk_signatures[2], 0x33333333u);
    // Three, although the second sector is invalid: slots follow the drive number, and the count
    // reaches to the slot of the last good drive.
    EXPECT_EQ(rm_page.disk_signature_count, 3);
    // The first record at the page's literal offset 0xD00.
    auto page = reinterpret_cast<const u8*>(&rm_page);
    EXPECT_EQ(page[0xD00], 0x80);
    EXPECT_EQ(page[0xD01], 0x30);                    // EDD version
    EXPECT_EQ(page[0xD02] | page[0xD03] << 8, 0x7);  // interface support
    EXPECT_EQ(page[0xD04] | page[0xD05] << 8, 0x3FF); // cylinders: (0xFF & 0xC0) * 4 + 0xFF
    EXPECT_EQ(page[0xD06], 0x0F);
    EXPECT_EQ(page[0xD07], 0x3F);
    // A record is 8 bytes of header and 74 of parameters, in which the sector size lies at 0x18.
    // Records follow each other without gaps, so the second starts at 82.
    EXPECT_EQ(page[0xD08 + 0x18] | page[0xD08 + 0x19] << 8, 512);
    EXPECT_EQ(page[0xD00 + 82], 0x82) << "the drive without EDD left no record";
}

TEST_F(disks, edd_off_makes_no_disk_call_and_prints_nothing)
{
    bios().disks = {{0x80}};
    set_cmdline("edd=off");
    boot::rm_disk_probe();
    EXPECT_EQ(pc->pc.calls_to(0x13), 0);
    EXPECT_EQ(screen(), "");
}

TEST_F(disks, skip_options_read_no_signature)
{
    for (const char* line : {"edd=skipmbr", "edd=skip"}) {
        SetUp();
        bios().disks = {{0x80}};
        bios().disks[0].first_sector = mbr(0x1234);
        set_cmdline(line);
        boot::rm_disk_probe();
        EXPECT_EQ(rm_page.disk_signature_count, 0) << line;
        EXPECT_EQ(pc->pc.calls_to(0x13, 0x02), 0) << line;
        EXPECT_EQ(rm_page.disk_info_count, 1) << line;
    }
}

TEST_F(disks, quiet_probes_silently)
{
    bios().disks = {{0x80}};
    bios().disks[0].first_sector = mbr(0x99);
    set_cmdline("quiet");
    boot::rm_disk_probe();
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(rm_page.disk_signature_count, 1);
}

TEST_F(disks, eight_edd_drives_keep_the_first_six)
{
    for (u8 d = 0x80; d < 0x88; ++d)
        bios().disks.push_back({d});
    boot::rm_disk_probe();
    EXPECT_EQ(rm_page.disk_info_count, 6);
    // Records are 82 bytes, so the sixth starts at byte 410. Finding drive 0x85 there shows that
    // the two drives beyond it did not overwrite it.
    EXPECT_EQ(rm_page.disk_info[5 * 82], 0x85);
}

TEST_F(disks, sector_buffer_must_fit_below_the_heap_ends)
{
    // The buffer starts at a linear multiple of the sector size and must end within both limits.
    // 3000 is no power of two, so the start needs a remainder and not a mask. For 0xF000 the first
    // multiple in the segment is 0x1E000, offset 0xE000, and 0xE000 + 0xF000 runs past 64 KiB.
    struct {
        const char* name;
        u16 bytes_per_sector;
        u16 setup_heap_end;
        u32 heap_end;
        bool read;
    } const cases[] = {
        {"512_fits", 512, 0x9000, 0x9000, true},
        {"4096_beyond_setup_heap_end", 4096, 0x6000, 0xFE00, false},
        {"4096_beyond_rm_heap_end", 4096, 0xFE00, 0x6000, false},
        {"4096_fits", 4096, 0xFE00, 0xFE00, true},
        {"odd_size_by_remainder", 3000, 0xFE00, 0xFE00, true},
        {"huge_size_beyond_the_segment", 0xF000, 0xFFFF, 0x10000, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        give_heap(c.setup_heap_end, c.heap_end);
        bios().disks = {{0x80}};
        bios().disks[0].bytes_per_sector = c.bytes_per_sector;
        bios().disks[0].first_sector = mbr(0xCAFE);
        boot::rm_disk_probe();
        int reads = 0;
        // Counts calls with AH 2 (read sectors) and DL 0x80 alone, as the probe makes other calls
        // on vector 0x13 too.
        for (auto& call : pc->pc.calls)
            reads += call.vector == 0x13 && (call.eax >> 8 & 0xFF) == 2 && (call.edx & 0xFF) == 0x80;
        EXPECT_EQ(reads, c.read ? 1 : 0);
        if (c.read) {
            // ES:BX at a linear address that is a multiple of the sector size.
            for (auto& call : pc->pc.calls)
                if (call.vector == 0x13 && (call.eax >> 8 & 0xFF) == 2 && (call.edx & 0xFF) == 0x80) {
                    u32 linear = u32(pc->ds) * 16 + (call.ebx & 0xFFFF);
                    EXPECT_EQ(linear % c.bytes_per_sector, 0u);
                    EXPECT_GE(call.ebx & 0xFFFF, boot::RM_HEAP_START);
                }
            EXPECT_EQ(rm_page.disk_signatures[0], 0xCAFEu);
        }
    }
}

TEST_F(disks, no_heap_flag_reads_no_signature)
{
    // Only the flag is cleared while the heap end from SetUp stays, so the flag alone must stop
    // the read.
    rm_page.header.loader_flags = 0;
    bios().disks = {{0x80}};
    bios().disks[0].first_sector = mbr(1);
    boot::rm_disk_probe();
    EXPECT_EQ(pc->pc.calls_to(0x13, 0x02), 0);
}

TEST_F(disks, drive_without_edd_still_tries_512_byte_sectors)
{
    bios().disks = {{0x80}};
    // A drive without EDD reports no sector size, so 512 is assumed; the signature is read but no
    // record is made.
    bios().disks[0].edd = false;
    bios().disks[0].first_sector = mbr(0x77);
    boot::rm_disk_probe();
    EXPECT_EQ(rm_page.disk_info_count, 0);
    EXPECT_EQ(rm_page.disk_signatures[0], 0x77u);
}

} // namespace
} // namespace setup_testing
