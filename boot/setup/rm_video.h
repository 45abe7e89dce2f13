// The video step: the text screen's state, the mode the loader asked for
// (through the menu, rm_video_menu.h, when asked to) switched by one of the
// adapters (rm_video_adapters.h), and the screen restored after it.
#pragma once

#include "arch/x86/types.h"

namespace boot {

struct rm_video_mode_record {
    u16 id;
    u16 x; // columns, or pixels for graphics
    u16 y; // rows, or pixels
    u16 depth; // 0 for text
};

struct rm_adapter {
    const char* name;
    int (*set_mode)(rm_video_mode_record* mode);
    int (*probe)();
    rm_video_mode_record* modes;
    int mode_count;
    u8 unsafe_class;
    u16 first_exceptional_id;
    u16 exceptional_id_count;
};

inline constexpr int RM_ADAPTER_COUNT = 3;
extern rm_adapter rm_adapter_table[RM_ADAPTER_COUNT];

// Mode ids and request values.
inline constexpr u16 RM_MODE_80X25 = 0x0F00;
inline constexpr u16 RM_MODE_8X8 = 0x0F01;
inline constexpr u16 RM_MODE_CURRENT = 0x0F04;
inline constexpr u16 RM_REQUEST_NORMAL = 0xFFFF;
inline constexpr u16 RM_REQUEST_EXTENDED = 0xFFFE;
inline constexpr u16 RM_REQUEST_ASK = 0xFFFD;
inline constexpr u16 RM_REQUEST_RECALC = 0x8000;

extern u8 rm_adapter_kind; // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern u8 rm_graphic_mode;
extern u8 rm_screen_changed;
extern u16 rm_forced_columns, rm_forced_rows;
extern u16 rm_video_segment;

struct rm_saved_screen_state {
    u16 columns, rows, cursor_column, cursor_row;
    u16* cells; // null: nothing saved
};
extern rm_saved_screen_state rm_saved_screen;
extern u8 rm_probed_class[2]; // one marker per unsafe class

void rm_video_setup();
void rm_capture_video_state();
void rm_read_cursor();
// Fills the mode lists of the adapters of one class (1: those whose probe
// may disturb the screen), once per class.
void rm_probe_adapters(int unsafe);
int rm_mode_is_listed(u16 id);
// Switches to a mode by menu position, id or rows-and-columns word; 0 on
// success, -1 for a mode no adapter knows or one that failed.
int rm_set_video_mode(u16 id);

} // namespace boot
