/*
 * Runs efi_stub_entry against simulated firmware with a small packed kernel and reads the outcome
 * from what the simulation recorded. The constructor resets the globals, fills the parameter page,
 * packs the kernel and describes free memory; a test may then adjust the command line, payload or
 * revision before calling run(). Afterwards the accessors look at the last kernel jump, the
 * firmware's call log and allocations, and the unpacked kernel in simulated memory. The globals
 * and sim::image() are shared by the whole process, so environments must not overlap in time.
 */
#include "support/stub_main_fixture.h"

#include "decompressor/cpu_features.h"
#include "decompressor/heap.h"
#include "decompressor/stub_options.h"
#include "efi/command_line.h"
#include "efi/entry_points.h"
#include "efi/memory_protection.h"
#include "efi/paging_switch.h"
#include "efi/stub_console.h"
#include "efi/stub_main.h"
#include "placement/entropy.h"
#include "sim/kernel_entry.h"
#include "sim/layout.h"
#include "sim/machine.h"

namespace stub_main_test {
namespace {

using namespace unpack_testing;

// Every global the sequence or the routines it calls may have changed.
void restore_globals()
{
    boot_page = nullptr;
    stub_log_threshold = 7;
    opt_nokaslr = opt_noinitrd = opt_no_five_level = opt_nochunk = opt_nosoftreserve = 0;
    opt_disable_early_pci_dma = 0;
    kaslr_blocking_option = nullptr;
    dxe_services_table = 0;
    memory_attribute_protocol = 0;
    paging_trampoline = 0;
    stub_loaded_image = 0;
    heap_start = heap_end = alloc_cursor = 0;
    bump_alloc_count = 0;
    boot_cpu = {};
    cpu_features_ready = 0;
    video_request = {};
    // Without this, jumped() would still report the jump of an earlier case.
    sim::last_kernel_jump() = {};
}

bytes build_kernel()
{
    test_kernel k;
    k.entry = PHYS_BASE + ENTRY_OFFSET;
    bytes data(0x400);
    // The pattern 1, 8, 15, ... repeats every 256 bytes, so data shifted by any other distance
    // does not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = u8(i * 7 + 1);
    // The relocated field starts at 0: afterwards it holds the delta alone.
    std::memset(data.data() + RELOCATED_FIELD, 0, 8);
    k.segments.push_back({PT_LOAD_TYPE, PHYS_BASE, 0x200000, data});
    // The field's entry is 0x81000100, on the list of 64-bit fields.
    k.list_c = {entry_for(RELOCATED_FIELD)};
    return k.build();
}

} // namespace

stub_main_env::stub_main_env(width w) : env(w)
{
    restore_globals();
    sim::image() = {};
    // The region 0x90000 to 0xA0000 holds both the page and the command line at 0x92000, so it is
    // mapped before either is written. That leaves 0xE000 bytes for the text and its NUL.
    sim::map_region(PAGE, 0x10000);
    page = static_cast<boot_parameter_page*>(phys::map(PAGE, sizeof(boot_parameter_page)));
    // As pe_image_entry leaves it.
    page->header.loader_id = 0x21;
    page->header.root_readonly = 1;
    page->header.requested_video_mode = 0xFFFF;
    page->header.ramdisk_max_address = 0x7FFFFFFF;
    set_cmdline("");

    kernel = build_kernel();
    auto& image = sim::image();
    image.payload = payload_of(kernel);
    // The lengths are taken once here; a later change through payload() does not update them.
    image.constants.packed_length = u32(image.payload.size());
    image.constants.unpacked_length = u32(kernel.size());
    image.constants.kernel_memory_footprint = TEST_FOOTPRINT;
    image.constants.kernel_text_length = TEST_FOOTPRINT;
    image.constants.relocation_span = 0x1000;

    // 0x2000 pages of 4 KiB are 32 MiB, so free memory ends at 48 MiB.
    fw.base_map = {{7, FREE_START, FREE_PAGES, 0xF}};
}

stub_main_env::~stub_main_env() { restore_globals(); }

void stub_main_env::set_cmdline(const std::string& text)
{
    std::memcpy(phys::map(CMDLINE, text.size() + 1), text.c_str(), text.size() + 1);
    page->header.cmdline_address_low = u32(CMDLINE);
    page->cmdline_address_high = 0;
}

bytes& stub_main_env::payload() { return sim::image().payload; }

// The revision follows the 8-byte signature in the table header, at the same offset for both
// widths.
void stub_main_env::set_revision(u32 revision) { phys::write<u32>(fw.system_table() + 8, revision); }

void stub_main_env::run()
{
    // The entropy depends on the page, so it is taken before the stub can change it. The pointer
    // is set only for this call and cleared again, so the stub starts with its load value.
    boot_page = page;
    entropy = boot_entropy_u64("EFI");
    boot_page = nullptr;
    u64 handle = fw.image_handle(), table = fw.system_table();
    boot_parameter_page* p = page;
    bool ended = sim::run_until_halt([handle, table, p] { efi_stub_entry(handle, table, p); });
    EXPECT_TRUE(ended);
}

bool stub_main_env::jumped() const { return sim::last_kernel_jump().taken; }
u64 stub_main_env::jump_entry() const { return sim::last_kernel_jump().entry; }
u64 stub_main_env::jump_rsi() const { return sim::last_kernel_jump().rsi; }

exit_record stub_main_env::exit_call() const
{
    exit_record r;
    for (auto& c : fw.log)
        if (c.which == su::EXIT) {
            r.called = true;
            r.handle = c.args[0];
            // A 32-bit status has its error flag in bit 31, which moves to bit 63: 0x80000002
            // becomes 0x8000000000000002. If Exit was called more than once, the last call is
            // reported.
            r.status = fw.is64() ? c.args[1] : (u64(c.args[1] & 0x80000000) << 32) | (c.args[1] & 0x7FFFFFFF);
        }
    return r;
}

u64 stub_main_env::kernel_address() const
{
    for (auto& a : fw.allocations)
        if (a.type == 1 && !a.pool)
            return a.start;
    return 0;
}

u64 stub_main_env::virtual_offset() const
{
    // The field was 0 before relocation and now holds the offset's distance from 16 MiB: 0x400000
    // means 0x1400000. This needs a run that unpacked the kernel; with no allocation the read
    // would go to address 0x100.
    return phys::read<u64>(kernel_address() + RELOCATED_FIELD) + 0x1000000;
}

std::vector<size_t> calls_of(const su::firmware& fw, su::service s)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < fw.log.size(); i++)
        if (fw.log[i].which == s)
            at.push_back(i);
    return at;
}

} // namespace stub_main_test
