/*
 * Stages what a boot loader hands over by writing raw bytes into simulated memory. SetUp runs
 * restart, which maps the parameter page and sets page; the set_ and add_ methods write through
 * that pointer, so they need it first. What they add accumulates until the next restart.
 */
#include "placement_support.h"

#include "decompressor/heap.h"
#include "decompressor/stub_options.h"
#include "sim/machine.h"

#include <cstring>

namespace placement_testing {

std::string warned(const std::string& message) { return "\n\n" + message + "\n\n"; }

void boot_machine::SetUp()
{
    machine_test::SetUp();
    restart();
}

void boot_machine::restart()
{
    start_machine();
    sim::map_region(PAGE_ADDRESS, sizeof(boot_parameter_page));
    page = reinterpret_cast<boot_parameter_page*>(sim::host(PAGE_ADDRESS, sizeof(boot_parameter_page)));
    boot_page = page;
    heap_setup(reinterpret_cast<u64>(heap_area));
    reset_state();
    script_cpu({});
    // Makes the next add_record start a new chain at the header instead of patching a record of
    // the previous machine.
    last_record_ = 0;
}

void boot_machine::reset_state() { opt_nosoftreserve = 0; }

void boot_machine::TearDown()
{
    heap_start = heap_end = alloc_cursor = 0;
    bump_alloc_count = 0;
    reset_state();
    machine_test::TearDown();
}

void boot_machine::set_cmdline(const std::string& text)
{
    // One byte more than the text, for the terminating NUL.
    sim::map_region(CMDLINE_ADDRESS, text.size() + 1);
    std::memcpy(sim::host(CMDLINE_ADDRESS, text.size() + 1), text.c_str(), text.size() + 1);
    page->header.cmdline_address_low = u32(CMDLINE_ADDRESS);
}

void boot_machine::add_memory(u64 address, u64 length, u32 type)
{
    auto& e = page->boot_memory_map[page->boot_memory_map_count++];
    e.address = address;
    e.length = length;
    e.type = type;
}

void boot_machine::add_record(u64 address, u32 type, u32 length)
{
    // Maps 24 bytes past the header whatever length says, which is the room add_indirect needs for
    // its payload.
    sim::map_region(address, 16 + 24);
    bytes h;
    unpack_testing::put<u64>(h, 0, 0);
    unpack_testing::put<u32>(h, 8, type);
    unpack_testing::put<u32>(h, 12, length);
    std::memcpy(sim::host(address, 16), h.data(), 16);
    // The header points at the first record only. Each later one goes into the first eight bytes
    // of its predecessor, so the chain keeps call order and ends at the zero written above.
    if (last_record_)
        std::memcpy(sim::host(last_record_, 8), &address, 8);
    else
        page->header.boot_data_head = address;
    last_record_ = address;
}

void boot_machine::add_indirect(u64 address, u32 inner_type, u64 block, u64 block_length)
{
    add_record(address, 0x80000000, 24);
    bytes d;
    unpack_testing::put<u32>(d, 0, inner_type);
    unpack_testing::put<u32>(d, 4, 0);
    unpack_testing::put<u64>(d, 8, block_length);
    unpack_testing::put<u64>(d, 16, block);
    std::memcpy(sim::host(address + 16, 24), d.data(), 24);
}

std::string boot_machine::printed() const
{
    std::string s;
    for (char c : console())
        if (c != '\r')
            s += c;
    return s;
}

} // namespace placement_testing
