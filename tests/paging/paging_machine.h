// A machine for paging tests: low memory with the BIOS data area, a boot
// parameter page, an image region with its page-table area and final top
// table, and page tables built here from the processor's formats (not
// through the code under test). Every paging global back at its load-time
// value.
#pragma once

#include "support/paging_globals.h"
#include "decompressor/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/sev_state.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "arch/x86/paging_ops.h"
#include "arch/x86/physmem.h"
#include "sim/layout.h"
#include "sim/machine.h"
#include "sim/mmu.h"
#include "sim/uart16550.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace paging_testing {

using namespace boot;

inline constexpr u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB, TiB = 1024 * GiB;

// Low memory: everything below 1 MiB, so the BIOS data area and the
// trampoline's candidates exist.
inline constexpr u64 LOW_MEMORY = 0x100000;
inline constexpr u64 PAGE_ADDRESS = 0x7000;
inline constexpr u64 CMDLINE_ADDRESS = 0x6000;

// The image: 16 MiB up, laid out like the link (page tables behind the
// zero-initialised data, the final top table behind them).
inline constexpr u64 IMAGE = 0x1000000;
inline constexpr u64 PAGE_TABLE_AREA = IMAGE + 0x7E9000;
inline constexpr u64 FINAL_TOP_TABLE = PAGE_TABLE_AREA + 0x20000;
inline constexpr u64 IMAGE_END = FINAL_TOP_TABLE + 0x1000;

inline constexpr u64 LA57 = x86::CR4_LA57;
inline constexpr u64 PAE = x86::CR4_PAE;

inline void reset_paging_globals()
{
    restore_paging_start_values();
    sev_status_bits = 0;
    memory_encryption_mask = 0;
    boot_page = nullptr;
    port_access_ops = {};
    serial_port_base = 0;
}

inline u64 read64(u64 address)
{
    u64 v;
    std::memcpy(&v, sim::host(address, 8), 8);
    return v;
}
inline void write64(u64 address, u64 v) { std::memcpy(sim::host(address, 8), &v, 8); }

inline std::vector<u8> bytes_at(u64 address, u64 n)
{
    const u8* p = sim::host(address, n);
    return {p, p + n};
}

// The 32-bit entry's map of [0, 4 GiB) in 2 MiB pages at t: level-4 table,
// level-3 table, four level-2 tables; every entry with the encryption
// mask's upper half.
inline void build_entry32_map(u64 t, u64 encryption_mask = 0)
{
    std::memset(sim::host(t, 0x6000), 0, 0x6000);
    write64(t, (t + 0x1000) | 0x7 | encryption_mask);
    for (u64 i = 0; i < 4; ++i)
        write64(t + 0x1000 + 8 * i, (t + 0x2000 + i * 0x1000) | 0x7 | encryption_mask);
    for (u64 i = 0; i < 2048; ++i)
        write64(t + 0x2000 + 8 * i, (i * 0x200000) | 0x183 | encryption_mask);
}

class paging_machine : public ::testing::Test {
protected:
    void SetUp() override { start_machine(); }
    void TearDown() override
    {
        reset_paging_globals();
        sim::reset();
    }

    void start_machine()
    {
        sim::reset();
        reset_paging_globals();
        sim::map_region(0, LOW_MEMORY);
        sim::map_region(IMAGE, IMAGE_END - IMAGE);
        sim::image().run_address = IMAGE;
        sim::image().page_table_area = PAGE_TABLE_AREA;
        sim::image().image_end = IMAGE_END;
        page = reinterpret_cast<boot_parameter_page*>(sim::host(PAGE_ADDRESS, 4096));
        sim::cpu().cr4 = PAE;
        sim::cpu().msrs[x86::MSR_EFER] = x86::EFER_LME | (1u << 10);
    }

    void set_cmdline(const std::string& text)
    {
        std::memcpy(sim::host(CMDLINE_ADDRESS, text.size() + 1), text.c_str(), text.size() + 1);
        page->header.cmdline_address_low = u32(CMDLINE_ADDRESS);
    }

    void add_ram(u64 address, u64 length, u32 type = MEMORY_USABLE)
    {
        page->boot_memory_map[page->boot_memory_map_count++] = {address, length, type};
    }

    // CPUID leaves 0 and 7 as a processor with or without LA57 answers.
    static void set_la57_support(bool supported, u32 max_leaf = 0xD)
    {
        sim::set_cpuid(0, 0, {max_leaf, 0, 0, 0});
        sim::set_cpuid(7, 0, {0, 0, supported ? (1u << 16) : 0u, 0});
    }

    // As the boot's page-fault handler does: the 2 MiB around the faulting
    // address, under top_page_table; protection faults are not for it.
    static void map_faults_on_demand()
    {
        sim::set_page_fault_handler([](u64 error) {
            if (error & 0xD)
                sim::fail_case("protection fault");
            u64 region = sim::cpu().cr2 & ~(2 * MiB - 1);
            if (kernel_ident_mapping_init(&ident_map_params, top_page_table, region, region + 2 * MiB) != 0)
                sim::fail_case("pool exhausted in the fault handler");
        });
    }

    // Runs body with a serial console; true in halted when it ended in a
    // halt. Returns what went out on the line.
    std::string capture_output(const std::function<void()>& body, bool* halted = nullptr)
    {
        auto uart = std::make_unique<sim::uart16550>(0x3F8);
        port_access_ops = {port_read8, port_write8, port_write16};
        serial_port_setup(0x3F8, 115200);
        bool h = sim::run_until_halt(body);
        if (halted)
            *halted = h;
        serial_port_base = 0;
        return uart->transmitted();
    }

    // The output of body, which must end in boot_fatal.
    std::string capture_fatal(const std::function<void()>& body)
    {
        bool halted = false;
        std::string text = capture_output(body, &halted);
        EXPECT_TRUE(halted) << "expected a fatal stop";
        return text;
    }

    boot_parameter_page* page = nullptr;
};

} // namespace paging_testing
