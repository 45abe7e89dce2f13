// Shared by the fuzz targets that run boot code on the simulated machine:
// a fresh machine per input (memory regions that end flush against an
// inaccessible page, so any read outside what the case mapped fails it), a
// UART console that records what boot_warn and boot_fatal print, and the
// heap. A model failure (an unmapped access, say) aborts the run.
#pragma once

#include "fuzz_support.h"

#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/heap.h"
#include "sim/machine.h"
#include "sim/uart16550.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace fuzz {

using boot::u32;

class machine_case {
public:
    machine_case()
    {
        sim::reset();
        boot::port_access_ops = {boot::port_read8, boot::port_write8, boot::port_write16};
        boot::serial_port_base = 0x3F8;
        uart_ = std::make_unique<sim::uart16550>(0x3F8);
        boot::boot_page = nullptr;
        boot::cpu_features_ready = 0;
        boot::heap_setup(reinterpret_cast<u64>(boot::heap_area));
    }
    ~machine_case()
    {
        check(!testing::UnitTest::GetInstance()->Failed());
        boot::port_access_ops = {};
        boot::serial_port_base = 0;
        boot::boot_page = nullptr;
        boot::cpu_features_ready = 0;
        uart_.reset();
        sim::reset();
    }
    machine_case(const machine_case&) = delete;
    machine_case& operator=(const machine_case&) = delete;

    // Maps [address, address + length) and copies length bytes of data in
    // (the rest of a short data stays zero).
    void place(u64 address, const void* data, u64 length, u64 data_length)
    {
        sim::map_region(address, length);
        if (data_length)
            std::memcpy(sim::host(address, length), data, data_length < length ? data_length : length);
    }
    void place(u64 address, const std::string& data, u64 length) { place(address, data.data(), length, data.size()); }

    // The page at address, made the active one.
    boot::boot_parameter_page& page_at(u64 address)
    {
        sim::map_region(address, sizeof(boot::boot_parameter_page));
        boot::boot_page = boot::phys::ptr<boot::boot_parameter_page>(address);
        return *boot::boot_page;
    }

    // A boot-data record at address: its header and exactly data.size() bytes
    // of data mapped, appended to the active page's chain.
    void add_record(u64 address, u32 type, const std::string& data)
    {
        const u64 length = sizeof(boot::boot_data_header) + data.size();
        sim::map_region(address, length);
        boot::boot_data_header h{0, type, u32(data.size())};
        std::memcpy(sim::host(address, length), &h, sizeof h);
        if (!data.empty())
            std::memcpy(sim::host(address + sizeof h, data.size()), data.data(), data.size());
        if (last_record_)
            boot::phys::write<u64>(last_record_, address);
        else
            boot::boot_page->header.boot_data_head = address;
        last_record_ = address;
    }

    // Everything the console sent, without the UART's carriage returns.
    std::string console() const
    {
        std::string printed;
        for (char c : uart_->transmitted())
            if (c != '\r')
                printed += c;
        return printed;
    }

private:
    std::unique_ptr<sim::uart16550> uart_;
    u64 last_record_ = 0;
};

} // namespace fuzz
