/*
 * Asks the BIOS about memory, keyboard, SpeedStep and disks and records the answers in the shared
 * parameter page. Each probe fills a register frame, issues the interrupt and checks the returned
 * registers where the call can refuse. The disk probe combines an EDD query and a sector read for
 * each drive; the sector read borrows heap space, so the heap end must have been settled before it
 * runs.
 */
#include "setup/rm_probes.h"

#include "setup/rm_console.h"
#include "setup/rm_page.h"
#include "setup/rm_string.h"

namespace boot {
namespace {

constexpr u8 BIOS_DISK = 0x13;
constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u8 BIOS_KEYBOARD = 0x16;
constexpr u32 SMAP = 0x534D4150;

// Fetches one range per call; EBX carries the BIOS's continuation value into the next call, and 0
// marks the range just returned as the last. Carry ends the walk but keeps the ranges already
// stored, while a missing signature in EAX means the answers cannot be relied on and drops them
// all.
void memory_map_probe()
{
    memory_range_entry& e820_buffer = rm_scratch.memory_map_entry;
    rm_register_frame in, out;
    rm_register_frame_init(&in);
    in.eax = 0xE820;
    in.ecx = sizeof e820_buffer;
    in.edx = SMAP;
    in.set_di(rm_segment_offset(&e820_buffer));
    u32 count = 0;
    for (;;) {
        rm_bios_call(BIOS_SYSTEM, &in, &out);
        in.ebx = out.ebx;
        if (out.carry())
            break;
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        rm_mem_copy(&rm_page.boot_memory_map[count], &e820_buffer, sizeof e820_buffer);
        ++count;
        if (in.ebx == 0 || count >= BOOT_MEMORY_MAP_ENTRIES)
            break;
    }
    rm_page.boot_memory_map_count = u8(count);
}

void memory_size_e801()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_SYSTEM, 0xE801, 0, 0, 0, &out);
    if (out.carry())
        return;
    u16 below_16m = out.ax(), above_16m = out.bx();
    if (out.cx() || out.dx()) {
        below_16m = out.cx();
        above_16m = out.dx();
    }
    // The first figure is in KiB and cannot exceed 0x3C00, the 15 MiB between 1 and 16 MiB. The
    // second, in 64 KiB units, is added only when that span is full, since otherwise there is a
    // hole below it: 0x3C00 and 0x700 give 1792 * 64 + 15360 = 130048 KiB.
    if (below_16m > 0x3C00)
        return;
    rm_page.extended_memory_kb_alt = below_16m == 0x3C00 ? u32(above_16m) * 64 + 0x3C00 : below_16m;
}

void memory_size_88()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_SYSTEM, 0x8800, 0, 0, 0, &out);
    rm_page.display.extended_memory_kb = out.ax();
}

// ---- disks ------------------------------------------------------------------

constexpr u8 FIRST_DRIVE = 0x80;
constexpr u8 LAST_DRIVE = 0x8F;
constexpr u16 DRIVE_PARAMETERS_LENGTH = 0x4A;
constexpr u16 SECTOR_SIZE_OFFSET = 0x18;
constexpr u16 DEFAULT_SECTOR_SIZE = 512;

struct [[gnu::packed]] rm_disk_info {
    u8 drive;
    u8 edd_version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    u8 parameters[74];
};
static_assert(sizeof(rm_disk_info) == DISK_INFO_RECORD_SIZE);

// Fills info; true when the drive answers the EDD check.
bool read_edd_record(u8 drive, rm_disk_info& info)
{
    // The caller reuses one record for all drives, so the previous drive's data must be wiped.
    rm_mem_fill(&info, 0, sizeof info);
    rm_register_frame in, out;
    rm_bios_call_with(BIOS_DISK, 0x4100, 0x55AA, 0, drive, &out);
    bool has_edd = !out.carry() && out.bx() == 0xAA55;
    if (has_edd) {
        info.drive = drive;
        info.edd_version = out.ah();
        info.interface_support = out.cx();
        // The BIOS reads the buffer's size from its first word, so this must be set before the
        // call.
        store_le<u16>(info.parameters, DRIVE_PARAMETERS_LENGTH);
        rm_register_frame_init(&in);
        in.set_ah(0x48);
        in.set_dl(drive);
        in.set_si(rm_segment_offset(info.parameters));
        rm_bios_call(BIOS_DISK, &in, &out);
    }
    rm_register_frame_init(&in);
    in.set_ah(0x08);
    in.set_dl(drive);
    in.es = 0;
    rm_bios_call(BIOS_DISK, &in, &out);
    if (!out.carry()) {
        // The top two bits of CL are bits 8 and 9 of the cylinder: CL 0xFF with CH 0xFE gives
        // 0x300 + 0xFE = 1022, and the low six bits give 63 sectors.
        info.legacy_max_cylinder = u16((out.cl() & 0xC0) * 4 + out.ch());
        info.legacy_max_head = out.dh();
        info.legacy_sectors_per_track = out.cl() & 0x3F;
    }
    return has_edd;
}

// The sector buffer: on the heap, at the first offset whose linear address
// is a multiple of the sector size, and only when it ends inside the heap
// the loader gave, inside rm_heap_end and inside the segment. Returns 0
// when there is no such place.
u32 sector_buffer(u32 sector_size)
{
    // The heap cursor is not moved, so the buffer's contents last only until the heap is next
    // used.
    if (!(rm_page.header.loader_flags & LOADER_FLAG_CAN_USE_HEAP))
        return 0;
    u32 segment_base = u32(rm_segments().ds) * 16;
    u32 start = RM_HEAP_START;
    u32 misalignment = (segment_base + start) % sector_size;
    if (misalignment)
        start += sector_size - misalignment;
    u32 end = start + sector_size;
    if (end > rm_page.header.setup_heap_end || end > rm_heap_end || end > 0x10000)
        return 0;
    return start;
}

void read_mbr_signature(u8 drive, const rm_disk_info& info, bool has_edd)
{
    // A drive without EDD, or one that left this field zero, is read with 512-byte sectors.
    u32 sector_size = has_edd ? load_le<u16>(info.parameters + SECTOR_SIZE_OFFSET) : 0;
    if (sector_size == 0)
        sector_size = DEFAULT_SECTOR_SIZE;
    u32 buffer = sector_buffer(sector_size);
    if (!buffer)
        return;
    auto sector = static_cast<u8*>(rm_segment_pointer(buffer));
    rm_mem_fill(sector, 0, u16(sector_size));
    rm_register_frame in, out;
    rm_register_frame_init(&in);
    in.set_ax(0x0201);
    in.set_cx(0x0001);
    in.set_dh(0);
    in.set_dl(drive);
    in.set_bx(u16(buffer));
    rm_bios_call(BIOS_DISK, &in, &out);
    if (out.carry())
        return;
    u8 slot = drive - FIRST_DRIVE;
    rm_page.disk_signatures[slot] = load_le<u32>(sector + 0x1B8);
    // The signature is stored after any successful read, but only a sector ending in 0xAA55 raises
    // the count. The count is the highest such slot plus one, not a tally: drive 0x82 alone gives
    // 3.
    if (load_le<u16>(sector + 0x1FE) == 0xAA55)
        rm_page.disk_signature_count = slot + 1;
}

} // namespace

void rm_memory_probe()
{
    memory_map_probe();
    memory_size_e801();
    memory_size_88();
}

void rm_keyboard_probe()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_KEYBOARD, 0x0200, 0, 0, 0, &out);
    rm_page.keyboard_flags = out.al();
    // Sets the keyboard's fastest repeat rate and shortest delay.
    rm_bios_call_with(BIOS_KEYBOARD, 0x0305, 0, 0, 0, nullptr);
}

void rm_speedstep_probe()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_SYSTEM, 0xE980, 0, 0, 0x47534943, &out);
    rm_page.speedstep_info[0] = out.eax;
    rm_page.speedstep_info[1] = out.ebx;
    rm_page.speedstep_info[2] = out.ecx;
    rm_page.speedstep_info[3] = out.edx;
}

void rm_disk_probe()
{
    bool read_signatures = true;
    bool quiet = true;
    if (rm_page.header.cmdline_address_low < RM_CMDLINE_LIMIT) {
        // Just large enough for "skipmbr" and its terminator; longer values arrive cut to seven
        // characters.
        char option[8];
        rm_mem_fill(option, 0, sizeof option);
        if (rm_cmdline_value("edd", option, sizeof option) >= 0) {
            if (!rm_string_compare(option, "off"))
                return;
            if (!rm_string_compare(option, "skipmbr") || !rm_string_compare(option, "skip"))
                read_signatures = false;
        }
        quiet = rm_cmdline_flag("quiet");
    }
    if (!quiet)
        rm_print("Probing EDD (edd=off to disable)... ");

    rm_disk_info info;
    for (u32 drive = FIRST_DRIVE; drive <= LAST_DRIVE; ++drive) {
        bool has_edd = read_edd_record(u8(drive), info);
        // Records are packed in the order drives answer, whereas signatures are indexed by drive
        // number. Once the records are full, signatures are still read.
        if (has_edd && rm_page.disk_info_count < DISK_INFO_RECORDS) {
            rm_mem_copy(rm_page.disk_info + rm_page.disk_info_count * DISK_INFO_RECORD_SIZE, &info, sizeof info);
            ++rm_page.disk_info_count;
        }
        if (read_signatures)
            read_mbr_signature(u8(drive), info, has_edd);
    }
    if (!quiet)
        rm_print("ok\n");
}

} // namespace boot
