// Shared set-up of the host tests: a fresh simulated PC, the setup
// program's state as its entry leaves it (zero-initialised data cleared),
// and helpers to place a header and a command line.
#pragma once

#include "host_machine.h"

#include "setup/rm_console.h"
#include "setup/rm_cpu.h"
#include "setup/rm_page.h"
#include "setup/rm_video.h"
#include "setup/rm_video_adapters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace setup_testing {

inline constexpr u32 CMDLINE_ADDRESS = 0x20000;

// Googletest builds a new fixture object for each test, but the setup program keeps its state in
// globals of namespace boot, so SetUp() has to reset both the simulated PC and those globals.
class setup_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_pc& m = fresh_host_pc();
        pc = &m;
        clear_setup_state();
        boot::rm_port_access_ops = {boot::rm_port_read8, boot::rm_port_write8, boot::rm_port_write16};
        // Uses the fresh machine's defaults. A test that later changes bios() fields reflected
        // there has to call this again, as the adapter kind 0 test does.
        m.pc.update_bios_data_area();
    }

    static void clear_setup_state()
    {
        // The static array is filled on the first call only, so it holds the adapter table as it
        // stood before the first test body ran. Later calls copy that state back.
        static const boot::rm_adapter initial[boot::RM_ADAPTER_COUNT] = {
            boot::rm_adapter_table[0], boot::rm_adapter_table[1], boot::rm_adapter_table[2]};
        std::memcpy(boot::rm_adapter_table, initial, sizeof initial);
        std::memset(&boot::rm_page, 0, sizeof boot::rm_page);
        std::memset(&boot::rm_scratch, 0, sizeof boot::rm_scratch);
        // An end equal to the start, together with the cleared loader flags, means no heap until
        // give_heap() is called.
        boot::rm_heap_end = boot::RM_HEAP_START;
        boot::rm_heap_cursor = 0;
        boot::rm_console_port = 0;
        boot::rm_cpu_level = boot::rm_cpu_family = boot::rm_cpu_model = 0;
        std::memset(boot::rm_cpu_vendor, 0, sizeof boot::rm_cpu_vendor);
        boot::rm_cpu_features_collected = false;
        boot::rm_adapter_kind = boot::rm_graphic_mode = boot::rm_screen_changed = 0;
        boot::rm_forced_columns = boot::rm_forced_rows = 0;
        boot::rm_video_segment = 0;
        boot::rm_saved_screen = {};
        boot::rm_probed_class[0] = boot::rm_probed_class[1] = 0;
        std::memset(boot::rm_vesa_controller_block, 0, sizeof boot::rm_vesa_controller_block);
    }

    // A command line in real-mode memory, named by the page's header.
    void set_cmdline(const std::string& text, u32 address = CMDLINE_ADDRESS)
    {
        // The extra byte copies the terminating zero.
        std::memcpy(pc->memory.raw() + address, text.c_str(), text.size() + 1);
        boot::rm_page.header.cmdline_address_low = address;
    }

    // Call this after SetUp(), which clears the header again. The heap cursor is left alone.
    void give_heap(u16 setup_heap_end = 0xFE00, u32 heap_end = 0xFE00)
    {
        boot::rm_page.header.loader_flags |= boot::LOADER_FLAG_CAN_USE_HEAP;
        boot::rm_page.header.setup_heap_end = setup_heap_end;
        boot::rm_heap_end = heap_end;
    }

    bios_script& bios() { return pc->pc.script; }
    const std::string& screen() { return pc->pc.screen; }

    host_pc* pc = nullptr;
};

} // namespace setup_testing
