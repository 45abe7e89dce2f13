// The BIOS probes of the setup program: memory map and sizes, keyboard,
// SpeedStep and the disks (EDD records and MBR signatures).
#pragma once

namespace boot {

void rm_memory_probe();
void rm_keyboard_probe();
void rm_speedstep_probe();
void rm_disk_probe();

} // namespace boot
