// A small EFI application of the project's own that runs the stub's parts
// under real firmware: the log on the firmware console, pages below a
// limit, the memory map read and converted, the exit from boot services.
// After the exit it reports on the serial port itself and ends the
// emulator through its debug-exit port.
#include "arch/x86/cpu.h"
#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "efi/firmware_calls.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"
#include "efi/stub_format.h"
#include "graphics_checks.h"
#include "ramdisk_checks.h"

using namespace boot;

bool tpm_random_checks();
bool options_checks(u64 image_handle);
bool memory_protection_checks();
bool paging_switch_checks(void (*report)(const char*));

namespace {

constexpr u16 SERIAL = 0x3F8;
constexpr u16 DEBUG_EXIT = 0xF4;

alignas(4096) boot_parameter_page page;

void serial_text(const char* s)
{
    for (; *s; s++) {
        if (*s == '\n')
            serial_text("\r");
        while (!(x86::in8(SERIAL + 5) & 0x20))
            ;
        x86::out8(SERIAL, u8(*s));
    }
}

void serial_line(const char* format, u64 a = 0, u64 b = 0, u64 c = 0)
{
    char line[160];
    print_to_buffer(line, sizeof line, format, a, b, c);
    serial_text(line);
}

[[noreturn]] void finish(bool pass)
{
    serial_text(pass ? "efi-app: PASS\n" : "efi-app: FAIL\n");
    x86::out8(DEBUG_EXIT, pass ? 0x10 : 0x11);
    halt_forever();
}

} // namespace

extern "C" u64 __attribute__((ms_abi)) efi_app_main(u64 image_handle, u64 system_table)
{
    firmware_system_table = system_table;
    stub_log(STUB_LOG_INFO "efi-app: log %d %s %#x %5.2lu|%-4c|\n", 42, "text", 255, u64(7), 'z');
    stub_log(STUB_LOG_DEBUG "efi-app: hidden at the default threshold\n");
    stub_log(STUB_LOG_ERROR "efi-app: error line\n");
    stub_log(STUB_LOG_CONTINUE "efi-app: continued\n");
    stub_log("efi-app: plain \xC3\xA9\n");
    char long_text[301];
    for (int i = 0; i < 300; i++)
        long_text[i] = char('a' + i % 26);
    long_text[300] = 0;
    int cut = stub_log(STUB_LOG_INFO "%s", long_text);

    bool pass = cut == -1;
    u64 pages = 0;
    const u64 limit = 0x3FFFFFFF;
    efi_status s = alloc_pages_below(3 * 4096, &pages, limit);
    bool below = s == EFI_SUCCESS && (pages & 0xFFF) == 0 && pages + 3 * 4096 - 1 <= limit;
    stub_log(STUB_LOG_INFO "efi-app: pages below %#lx: %s\n", limit, below ? "yes" : "no");
    pass = pass && below;
    u64 none = 0;
    pass = pass && efi_failed(alloc_pages_below(4096, &none, 0xFFE));
    pass = ramdisk_checks(image_handle) && pass;
    pass = graphics_checks(image_handle) && pass;

    pass = tpm_random_checks() && pass;
    pass = options_checks(image_handle) && pass;
    pass = memory_protection_checks() && pass;

    exit_priv priv{phys::address_of(&page), phys::address_of(&page.firmware)};
    stub_log(STUB_LOG_INFO "efi-app: leaving boot services\n");
    s = exit_boot(&page, image_handle, &priv);
    if (s != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "efi-app: exit_boot failed %#lx\n", s);
        finish(false);
    }
    // No firmware from here: the serial port directly.
    u64 usable = 0;
    u32 count = page.boot_memory_map_count;
    // Firmware with SMM reports some ranges out of address order: the
    // entries need only be disjoint.
    bool disjoint = true;
    for (u32 i = 0; i < count; i++) {
        const memory_range_entry& e = page.boot_memory_map[i];
        if (e.type == MEMORY_USABLE)
            usable += e.length;
        for (u32 j = 0; j < i; j++) {
            const memory_range_entry& f = page.boot_memory_map[j];
            if (e.address < f.address + f.length && f.address < e.address + e.length)
                disjoint = false;
        }
    }
    bool signature = page.firmware.loader_signature[0] == 'E' && page.firmware.loader_signature[2] == '6';
    serial_line("efi-app: after exit: %u entries, %lu KiB usable, descriptor size %u\n", count, usable >> 10,
                page.firmware.firmware_map_descriptor_size);
    pass = pass && count > 0 && usable >= (64ull << 20) && disjoint && signature &&
           page.extended_memory_kb_alt == 0x8000 && page.firmware.firmware_map_descriptor_size >= 40;
    pass = paging_switch_checks(serial_text) && pass;
    finish(pass);
}
