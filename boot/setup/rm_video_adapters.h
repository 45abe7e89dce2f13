// The three adapters of rm_adapter_table: the VGA's (or EGA's, CGA's) text
// modes, the VESA BIOS extension's modes, and the BIOS mode numbers a scan
// finds. Each detects its modes into the table and switches to one.
#pragma once

#include "setup/rm_video.h"

namespace boot {

// The published VESA records. The controller block is 512 bytes: a VBE 2.0
// BIOS fills that much, with its mode list possibly inside.
extern u8 rm_vesa_controller_block[512];

int rm_adapter_vga_detect();
int rm_adapter_vga_switch(rm_video_mode_record* mode);
int rm_adapter_vesa_detect();
int rm_adapter_vesa_switch(rm_video_mode_record* mode);
int rm_adapter_bios_detect();
int rm_adapter_bios_switch(rm_video_mode_record* mode);
int rm_adapter_bios_mode_scan(u8 mode);
void rm_adapter_vesa_edid();

} // namespace boot
