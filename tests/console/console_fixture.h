// A machine for console tests: a boot parameter page in simulated memory,
// an optional command line, the port-access table filled as decompressor
// main fills it, and every console global back at its power-on zero.
#pragma once

#include "decompressor/boot_params.h"
#include "decompressor/console.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace console_testing {

using namespace boot;

inline constexpr u64 PAGE_ADDRESS = 0x90000;
inline constexpr u64 CMDLINE_ADDRESS = 0x20000;

inline void clear_console_globals()
{
    port_access_ops = {};
    serial_port_base = 0;
    screen_rows = screen_columns = 0;
    video_memory = 0;
    video_port = 0;
    boot_page = nullptr;
}

class console_machine : public ::testing::Test {
protected:
    void SetUp() override { start_machine(); }

    void TearDown() override
    {
        clear_console_globals();
        sim::reset();
    }

    // A fresh machine, for tables whose cases each need one.
    void start_machine()
    {
        sim::reset();
        clear_console_globals();
        sim::map_region(PAGE_ADDRESS, sizeof(boot_parameter_page));
        page = reinterpret_cast<boot_parameter_page*>(sim::host(PAGE_ADDRESS, sizeof(boot_parameter_page)));
        boot_page = page;
        port_access_ops = {port_read8, port_write8, port_write16};
    }

    // The command line sits at the end of its region: a read past the
    // terminator fails the case.
    void set_cmdline(const std::string& text)
    {
        sim::map_region(CMDLINE_ADDRESS, text.size() + 1);
        std::memcpy(sim::host(CMDLINE_ADDRESS, text.size() + 1), text.c_str(), text.size() + 1);
        page->header.cmdline_address_low = u32(CMDLINE_ADDRESS);
    }

    static std::vector<sim::port_access> writes()
    {
        std::vector<sim::port_access> w;
        for (auto& a : sim::port_trace())
            if (a.write)
                w.push_back(a);
        return w;
    }

    boot_parameter_page* page = nullptr;
};

// Shorthands for expected trace entries (byte-wide accesses).
inline sim::port_access out(u16 port, u32 value) { return {true, 1, port, value}; }
inline sim::port_access in(u16 port, u32 value) { return {false, 1, port, value}; }

} // namespace console_testing

namespace sim {
inline void PrintTo(const port_access& a, std::ostream* os)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s%d %#x %#x", a.write ? "out" : "in", a.width * 8, a.port, a.value);
    *os << text;
}
} // namespace sim
