// The Malvex data-acquisition core as its drivers see it: the driver record,
// the attach configuration, the device and its subdevices.
//
// Layouts are binary: a driver module built against these records must find
// every field at the offset the framework uses, so each one is pinned below.
#pragma once

#include "olvek/device.h"
#include "olvek/module.h"

#include <cstddef>
#include <cstdint>

extern "C" {

struct malvex_device;
struct malvex_devconfig;
struct malvex_subdevice;

struct malvex_driver {
    malvex_driver* next; // the framework's list link
    const char* driver_name;
    module* owner;
    int (*attach)(malvex_device*, malvex_devconfig*);
    void (*detach)(malvex_device*);
    int (*auto_attach)(malvex_device*, unsigned long context);
    std::uint32_t num_names;
    const char* const* board_name;
    std::int32_t offset; // stride of the board-name list
};

constexpr int MALVEX_NAMELEN = 20;
constexpr int MALVEX_NDEVCONFOPTS = 32;

struct malvex_devconfig {
    char board_name[MALVEX_NAMELEN];
    std::int32_t options[MALVEX_NDEVCONFOPTS];
};

enum malvex_subdevice_type : std::int32_t {
    MALVEX_SUBD_UNUSED = 0,
    MALVEX_SUBD_AI = 1,
    MALVEX_SUBD_AO = 2,
    MALVEX_SUBD_DI = 3,
    MALVEX_SUBD_DO = 4,
    MALVEX_SUBD_DIO = 5,
};

// Subdevice flags.
constexpr std::int32_t MALVEX_SDF_READABLE = 0x00010000;
constexpr std::int32_t MALVEX_SDF_WRITABLE = 0x00020000;

struct malvex_subdevice {
    malvex_device* device;
    std::int32_t index;
    std::int32_t type; // a malvex_subdevice_type
    std::int32_t n_chan;
    std::int32_t subdev_flags;
    std::uint32_t maxdata;
    std::uint32_t io_bits; // bit set: the channel is an output
    std::uint32_t state;   // last value written to the outputs
    std::uint32_t reserved0;
    void* private_data; // freed by the framework with the device
    // Reads the inputs and updates the outputs selected by mask with bits;
    // the line state is returned through data.
    int (*insn_bits)(malvex_device*, malvex_subdevice*, std::uint32_t mask, std::uint32_t bits,
                     std::uint32_t* data);
    // Makes the channel an input (0) or an output (1).
    int (*insn_config)(malvex_device*, malvex_subdevice*, std::uint32_t chan, int output);
    unsigned char reserved1[192]; // fields of the framework this stand-in leaves unused
};

struct malvex_device {
    std::int32_t use_count;
    std::int32_t minor;
    malvex_driver* driver;
    const char* board_name;
    void* private_data;
    device* class_dev; // messages about the device are reported against it
    bool attached;
    unsigned char reserved0[147]; // fields of the framework this stand-in leaves unused
    std::int32_t n_subdevices;
    malvex_subdevice* subdevices;
    unsigned char reserved1[88];
};

// Driver side.
int malvex_driver_register(malvex_driver* driver);
void malvex_driver_unregister(malvex_driver* driver);
int malvex_alloc_subdevices(malvex_device* dev, int n);
int __malvex_request_region(malvex_device* dev, unsigned long start, unsigned long len);

// User side: what the attach and detach requests of user space reach.
// A device is created unattached; attach finds the driver by board name.
malvex_device* malvex_device_create();
int malvex_device_attach(malvex_device* dev, malvex_devconfig* it);
void malvex_device_detach(malvex_device* dev);
void malvex_device_destroy(malvex_device* dev);

// Test seam: called after a driver's attach returns and before the detach
// that follows a failed one, so that a test can see what the attach left.
using malvex_attach_observer = void (*)(malvex_device* dev, int result, void* context);
void malvex_set_attach_observer(malvex_attach_observer observer, void* context);

} // extern "C"

static_assert(sizeof(malvex_driver) == 72);
static_assert(offsetof(malvex_driver, next) == 0);
static_assert(offsetof(malvex_driver, driver_name) == 8);
static_assert(offsetof(malvex_driver, owner) == 16);
static_assert(offsetof(malvex_driver, attach) == 24);
static_assert(offsetof(malvex_driver, detach) == 32);
static_assert(offsetof(malvex_driver, auto_attach) == 40);
static_assert(offsetof(malvex_driver, num_names) == 48);
static_assert(offsetof(malvex_driver, board_name) == 56);
static_assert(offsetof(malvex_driver, offset) == 64);

static_assert(sizeof(malvex_devconfig) == 148);
static_assert(offsetof(malvex_devconfig, board_name) == 0);
static_assert(offsetof(malvex_devconfig, options) == 20);

static_assert(sizeof(malvex_subdevice) == 256);
static_assert(offsetof(malvex_subdevice, type) == 12);

static_assert(sizeof(malvex_device) == 288);
static_assert(offsetof(malvex_device, class_dev) == 32);
static_assert(offsetof(malvex_device, n_subdevices) == 188);
static_assert(offsetof(malvex_device, subdevices) == 192);
