#include "setup/rm_keyboard.h"

#include "setup/rm_console.h"

namespace boot {
namespace {

constexpr u8 BIOS_KEYBOARD = 0x16;
constexpr u8 BIOS_CLOCK = 0x1A;

// Failed clock reads after which the menu's wait counts as timed out.
constexpr u32 CLOCK_FAILURE_LIMIT = 30000;
constexpr u8 MENU_TIMEOUT_SECONDS = 30;

} // namespace

bool rm_key_pending()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_KEYBOARD, 0x0100, 0, 0, 0, &out);
    return !out.zero();
}

u8 rm_read_key()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_KEYBOARD, 0x0000, 0, 0, 0, &out);
    return out.al();
}

void rm_flush_keys()
{
    while (rm_key_pending())
        rm_read_key();
}

bool rm_rtc_seconds(u8& seconds)
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_CLOCK, 0x0200, 0, 0, 0, &out);
    seconds = out.dh();
    return !out.carry();
}

u8 rm_read_key_timeout()
{
    u8 t;
    rm_rtc_seconds(t);
    u8 left = MENU_TIMEOUT_SECONDS;
    u32 clock_failures = 0;
    for (;;) {
        if (rm_key_pending())
            return rm_read_key();
        u8 now;
        if (!rm_rtc_seconds(now)) {
            // No clock to count seconds by: a bounded number of tries.
            rm_port_delay();
            if (++clock_failures >= CLOCK_FAILURE_LIMIT)
                return 0;
            continue;
        }
        if (now != t) {
            if (--left == 0)
                return 0;
            t = now;
        }
    }
}

} // namespace boot
