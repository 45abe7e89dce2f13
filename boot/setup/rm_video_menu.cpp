/*
 * Lets the user choose a video mode at the keyboard. After a first key it prints the modes of all
 * adapters and reads a short entry, and "scan" adds the class 1 adapters' modes and prints the
 * list again. The result is a bare number that is not checked here; rm_set_video_mode resolves it
 * as position, id or size.
 */
#include "setup/rm_video_menu.h"

#include "setup/rm_console.h"
#include "setup/rm_keyboard.h"
#include "setup/rm_video.h"

namespace boot {
namespace {

int total_modes()
{
    int total = 0;
    for (auto& a : rm_adapter_table)
        total += a.mode_count;
    return total;
}

void show_mode_list()
{
    int per_line = total_modes() >= 20 ? 3 : 1;
    for (int i = 0; i < per_line; ++i)
        rm_put_string("Mode: Resolution:  Type: ");
    rm_put_char('\n');
    int entry = 0, column = 0;
    for (auto& a : rm_adapter_table) {
        for (int i = 0; i < a.mode_count; ++i) {
            const rm_video_mode_record& m = a.modes[i];
            if (!m.x || !m.y)
                continue;
            char resolution[16];
            if (m.depth)
                rm_format(resolution, "%dx%d", m.y, m.depth);
            else
                rm_format(resolution, "%d", m.y);
            // Keys run 0 to 9, then a to z for entries 10 to 35, matching the values
            // read_mode_entry gives those characters. Later entries have no key and are chosen by
            // id.
            char key = entry < 10 ? char('0' + entry) : entry < 36 ? char('a' + entry - 10) : ' ';
            ++entry;
            u16 id = m.id ? m.id : u16(m.y * 256 + m.x);
            rm_print("%c %03X %4dx%-7s %-6s", key, id, m.x, resolution, a.name);
            if (++column == per_line) {
                rm_put_char('\n');
                column = 0;
            }
        }
    }
    if (column)
        rm_put_char('\n');
}

// s, c, a, n count as 28, 12, 10, 23, and carries push the sum past 16 bits, so no four-digit
// hexadecimal entry equals it.
constexpr u32 SCAN_WORD = 0x1CCB7; // "scan" read as digits

u32 read_mode_entry()
{
    char entry[4];
    int length = 0;
    for (;;) {
        u8 key = rm_read_key();
        if (key == '\r') {
            rm_put_char('\n');
            break;
        }
        if (key == '\b') {
            if (length) {
                --length;
                rm_put_string("\b \b");
            }
            continue;
        }
        bool digit = key >= '0' && key <= '9';
        bool letter = (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
        // Other keys, and characters past the fourth, are ignored without echo.
        if ((digit || letter) && length < 4) {
            entry[length++] = char(key);
            rm_put_char(char(key));
        }
    }
    if (!length)
        return RM_MODE_CURRENT;
    u32 value = 0;
    for (int i = 0; i < length; ++i) {
        // Setting bit 5 lowers capitals and leaves digits as they are. Letters past f are
        // accepted, so "g" gives 16.
        char c = char(entry[i] | 0x20);
        value = value * 16 + u32(c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

} // namespace

u16 rm_mode_menu()
{
    rm_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Drops keys typed earlier so that they do not answer the prompt.
    rm_flush_keys();
    for (;;) {
        u8 key = rm_read_key_timeout();
        // Key 0 means the wait timed out.
        if (key == 0 || key == ' ')
            return RM_MODE_CURRENT;
        if (key == '\r')
            break;
        rm_put_char(0x07);
    }
    for (;;) {
        show_mode_list();
        rm_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
        u32 value = read_mode_entry();
        if (value != SCAN_WORD)
            return u16(value);
        // After the first scan this returns at once, and the same list is shown again.
        rm_probe_adapters(1);
    }
}

} // namespace boot
