// Loads the Malvex core, the Yorl-subdevice module and the Yorl driver, and
// reaches the framework's user-side entries the way user space's attach and
// detach requests would. Records are read at their binary offsets, not
// through the structures the modules were built with.
#pragma once

// The standard headers first: the platform's module header defines __init
// away, as kernel code expects, which the library's own headers use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "ioport/tree.h"
#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "malvex/malvex.h"
#include "yorl_chip.h"

namespace ioport {

// Has to live in ioport, the namespace of the type, for GoogleTest to find it. The stream goes
// back to decimal so later output is not printed in hex.
inline void PrintTo(const held_range& r, std::ostream* os)
{
    *os << std::hex << "[" << r.start << "-" << r.end << " " << r.name << "]" << std::dec;
}

inline void PrintTo(const refusal& r, std::ostream* os)
{
    *os << std::hex << "{" << refusal_name(r.kind) << " " << r.start << "+" << r.n << " " << r.name << "}"
        << std::dec;
}

} // namespace ioport

namespace yorl_test {

// Offsets in the framework's records.
constexpr std::size_t DEVCONFIG_SIZE = 148;
// Options are consecutive 32-bit values from here, so the record has room for (148 - 20) / 4 = 32
// of them.
constexpr std::size_t DEVCONFIG_OPTIONS = 20;
constexpr std::size_t DEVICE_CLASS_DEV = 32;
constexpr std::size_t DEVICE_N_SUBDEVICES = 188;
constexpr std::size_t DEVICE_SUBDEVICES = 192;
constexpr std::size_t SUBDEVICE_SIZE = 256;
constexpr std::size_t SUBDEVICE_TYPE = 12;

constexpr std::int32_t TYPE_UNUSED = 0;
constexpr std::int32_t TYPE_DIO = MALVEX_SUBD_DIO;

// Copies sizeof(T) bytes, so T must have exactly the width of the field and be trivially copyable.
// The memcpy avoids alignment and aliasing trouble when reading a typed value from raw bytes.
template <typename T>
T field(const void* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
    return value;
}

// T is deduced from the argument, which therefore sets how many bytes are written: pass a value of
// the field's own width.
template <typename T>
void set_field(void* record, std::size_t offset, T value)
{
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

// An attach configuration built byte by byte: board name, then options.
struct devconfig_bytes {
    // Zeroed, so options that are not given read as 0, which ends the driver's list. The alignment
    // lets the bytes be passed as a malvex_devconfig.
    alignas(8) unsigned char bytes[DEVCONFIG_SIZE] = {};

    devconfig_bytes(const char* board, const std::vector<std::int32_t>& options)
    {
        // Copies at most 19 characters, which leaves byte 19 as the terminator ahead of the
        // options at 20. Callers pass no more than 32 options.
        std::strncpy(reinterpret_cast<char*>(bytes), board, 19);
        for (std::size_t i = 0; i < options.size(); ++i)
            set_field(bytes, DEVCONFIG_OPTIONS + 4 * i, options[i]);
    }
    malvex_devconfig* get() { return reinterpret_cast<malvex_devconfig*>(bytes); }
};

// Walks the subdevice array in steps of SUBDEVICE_SIZE and reads each type at its offset. With a
// count of 0 the array pointer is never followed, so a device without subdevices gives an empty
// list.
inline std::vector<std::int32_t> subdevice_types(const malvex_device* dev)
{
    const auto n = field<std::int32_t>(dev, DEVICE_N_SUBDEVICES);
    const auto* subdevices = field<const unsigned char*>(dev, DEVICE_SUBDEVICES);
    std::vector<std::int32_t> types;
    for (std::int32_t i = 0; i < n; ++i)
        types.push_back(field<std::int32_t>(subdevices + i * SUBDEVICE_SIZE, SUBDEVICE_TYPE));
    return types;
}

template <typename F>
F core_symbol(const char* name)
{
    void* address = kernel::module_symbol("malvex", name);
    // Not fatal, since ASSERT cannot be used in a function that returns a value. A missing symbol
    // is reported here and comes back as a null pointer.
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F>(address);
}

// The framework's user-side entries, resolved once the core is loaded.
struct malvex_user {
    decltype(&malvex_device_create) create;
    decltype(&malvex_device_attach) attach;
    decltype(&malvex_device_detach) detach;
    decltype(&malvex_device_destroy) destroy;
    decltype(&malvex_set_attach_observer) set_observer;
    decltype(&malvex_driver_register) driver_register;
    decltype(&malvex_driver_unregister) driver_unregister;

    // Call only after the core module is loaded, since the addresses are looked up in it. They
    // must not be used once it is unloaded.
    void resolve()
    {
        create = core_symbol<decltype(create)>("malvex_device_create");
        attach = core_symbol<decltype(attach)>("malvex_device_attach");
        detach = core_symbol<decltype(detach)>("malvex_device_detach");
        destroy = core_symbol<decltype(destroy)>("malvex_device_destroy");
        set_observer = core_symbol<decltype(set_observer)>("malvex_set_attach_observer");
        driver_register = core_symbol<decltype(driver_register)>("malvex_driver_register");
        driver_unregister = core_symbol<decltype(driver_unregister)>("malvex_driver_unregister");
    }
};

// What the driver's attach left, seen before the framework reacts to it.
struct attach_snapshot {
    bool seen = false;
    int result = 0;
    std::vector<std::int32_t> types;
    std::vector<ioport::held_range> held;
    const malvex_driver* driver = nullptr;
};

// Gives each test freshly loaded modules and one created device, and checks afterwards that no
// port range or memory block is left over. Tests add chips and taken ranges first and then call
// attach; the observer fills snapshot during that call.
class YorlBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ioport::clear_refusals();
        kernel::clear_log();
        // Counted before the modules load, so the balance check in TearDown also covers what the
        // modules and the device allocate.
        blocks_before_ = kernel::outstanding_blocks();
        // The core comes first and the driver last; TearDown unloads in the reverse order.
        ASSERT_EQ(kernel::load_module("malvex"), 0) << kernel::last_load_error();
        ASSERT_EQ(kernel::load_module("malvex_yorl"), 0) << kernel::last_load_error();
        ASSERT_EQ(kernel::load_module("Yorl"), 0) << kernel::last_load_error();
        malvex.resolve();
        // The observer keeps a pointer to snapshot, a member of this fixture, so it is valid only
        // for the running test.
        malvex.set_observer(&YorlBoard::observe, &snapshot);
        dev = malvex.create();
        ASSERT_NE(dev, nullptr);
    }

    void TearDown() override
    {
        // Comes first so that a failure still armed by the test cannot strike during cleanup.
        kernel::clear_faults();
        // TearDown also runs when SetUp stopped at a failed ASSERT, so the device may be null and
        // some modules may not be loaded.
        if (dev)
            malvex.destroy(dev);
        for (const char* name : {"Yorl", "malvex_yorl", "malvex"}) {
            if (kernel::module_loaded(name)) {
                EXPECT_EQ(kernel::unload_module(name), 0) << name;
            }
        }
        // The models stay on the bus until the device and modules are gone, so port accesses made
        // during cleanup still reach them.
        chips.clear();
        release_taken();
        EXPECT_TRUE(ioport::held().empty());
        EXPECT_EQ(kernel::outstanding_blocks(), blocks_before_);
    }

    // The chips are held by pointer, so the returned reference stays valid when the vector grows
    // with later calls.
    yorl_model::yorl_chip& add_chip(unsigned long base)
    {
        chips.push_back(std::make_unique<yorl_model::yorl_chip>(base));
        return *chips.back();
    }

    yorl_model::yorl_chip* chip_at(unsigned long base)
    {
        for (auto& c : chips)
            if (c->base() == base)
                return c.get();
        return nullptr;
    }

    // A range that another owner holds before the board is attached.
    void take(resource_size_t start, resource_size_t n)
    {
        // A failed ASSERT leaves only this function, not the test, and the range is then not
        // recorded for release.
        ASSERT_NE(__request_region(ioport::root(), start, n, "other", 0), nullptr);
        taken_.push_back({start, n});
    }

    std::vector<ioport::held_range> taken_ranges() const
    {
        std::vector<ioport::held_range> out;
        for (auto [start, n] : taken_)
            out.push_back({start, start + n - 1, "other"});
        return out;
    }

    // The configuration lives on the stack and only for the length of this call.
    int attach(const std::vector<std::int32_t>& options)
    {
        devconfig_bytes config("yorl", options);
        return malvex.attach(dev, config.get());
    }

    malvex_user malvex{};
    malvex_device* dev = nullptr;
    attach_snapshot snapshot;
    std::vector<std::unique_ptr<yorl_model::yorl_chip>> chips;

private:
    // Static so that it can serve as a plain callback; the fixture's snapshot arrives through
    // context. Each observed attach overwrites the previous record, so read it before attaching
    // again.
    static void observe(malvex_device* d, int result, void* context)
    {
        auto* s = static_cast<attach_snapshot*>(context);
        s->seen = true;
        s->result = result;
        s->types = subdevice_types(d);
        s->held = ioport::held();
        s->driver = d->driver;
    }

    void release_taken()
    {
        for (auto [start, n] : taken_)
            __release_region(ioport::root(), start, n);
        taken_.clear();
    }

    std::size_t blocks_before_ = 0;
    std::vector<std::pair<resource_size_t, resource_size_t>> taken_;
};

} // namespace yorl_test
