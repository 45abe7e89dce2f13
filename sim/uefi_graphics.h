// Graphics and keyboard for the simulated UEFI firmware, from the published
// formats: graphics output devices (QueryMode answers from the pool, SetMode
// rewriting the mode record, pixel formats and masks, any frame-buffer
// address), UGA draw devices (GetMode), and a text input with a clock behind
// it (keys that arrive at given times, timer events, WaitForEvent choosing
// whichever fires first, Stall advancing the clock).
#pragma once

#include <map>
#include <tuple>
#include <vector>

#include "sim/uefi.h"

namespace sim::uefi {

struct gop_mode {
    u32 width = 800, height = 600;
    u32 format = 1;               // 0 rgb, 1 bgr, 2 bit masks, 3 blit only, any value
    u32 masks[4] = {0, 0, 0, 0};  // red, green, blue, reserved
    u32 pixels_per_line = 0;      // width when 0
    bool query_fails = false;     // QueryMode of this mode answers an error
};

struct gop_device {
    std::vector<gop_mode> modes;
    u32 current = 0;
    u64 frame_buffer = 0x80000000;
    bool console_out = false;     // the handle also carries the console-out device
    bool null_mode = false;       // the protocol's Mode pointer is null
    bool null_info = false;       // the mode record's Info pointer is null
    bool set_mode_fails = false;
    // filled in by add_gop
    u64 handle = 0, protocol = 0, mode_record = 0, info_record = 0;
    std::vector<u32> set_mode_calls;
};

struct uga_device {
    u32 width = 1024, height = 768, depth = 32, refresh = 60;
    bool pci_io = false;          // the handle also carries a PCI I/O protocol
    bool get_mode_fails = false;
    // filled in by add_uga
    u64 handle = 0, protocol = 0;
};

// Installs its members on fw at construction; devices are added after.
class graphics_model {
public:
    explicit graphics_model(firmware& fw);
    size_t add_gop(gop_device d);
    size_t add_uga(uga_device d);
    std::vector<gop_device> gops;
    std::vector<uga_device> ugas;
    // QueryMode answers not yet given back with FreePool.
    int outstanding_answers() const;

private:
    firmware& fw;
    service query_mode, set_mode, uga_get_mode;
    std::vector<u64> answers;
    gop_device* gop_at(u64 protocol);
    void write_mode(gop_device& d);
};

// A text input in the system table, and the clock that times its keys and
// the timer events. Replaces CreateEvent, SetTimer, WaitForEvent, CloseEvent
// and Stall in the boot services table.
class keyboard_model {
public:
    // Without con_in the system table keeps no text input (only the clock).
    explicit keyboard_model(firmware& fw, bool con_in = true);
    struct key {
        u64 at;          // arrival, microseconds on the clock
        u16 scan_code, unicode_char;
    };
    void press(u64 at_microseconds, u16 scan_code, u16 unicode_char);
    u64 now_microseconds() const { return now / 10; }
    int open_events() const;
    u64 wait_for_key_event() const { return key_event; }
    std::vector<key> pending;
    // SetTimer calls as (event, type, trigger time in 100 ns).
    std::vector<std::tuple<u64, u64, u64>> timers_set;
    u64 stalled_microseconds = 0;
    bool read_fails = false; // ReadKeyStroke answers DEVICE_ERROR

private:
    struct event {
        u64 type;
        bool armed = false;
        u64 fires = 0; // 100 ns units
        bool closed = false;
    };
    firmware& fw;
    u64 now = 0; // 100 ns units
    u64 key_event = 0;
    u64 next_event = 0x7C000;
    std::map<u64, event> events;
};

} // namespace sim::uefi
