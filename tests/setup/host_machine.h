// The setup program's seams on the host: its segment lies in simulated
// real-mode memory at DS × 16, BIOS calls go to the PC model, and objects
// of the program that a call names by offset (globals and stack records,
// which live in host memory) are handed to the BIOS through stand-in
// offsets that the model resolves back.
#pragma once

#include "bios_model.h"

#include <memory>

namespace setup_testing {

struct host_pc {
    realmode_memory memory;
    pc_model pc{memory};
    u16 ds = 0x1000;
    u16 fs = 0, gs = 0;
    u16 cs = 0x1000;
    u16 sp = 0xFFF0;
    // What the mode switch was handed.
    bool switched = false;
    u32 entry = 0, page_linear = 0;
    u32 hook_called_with = 0;
    std::vector<u8> gdtr, idtr;

    u8* segment() { return memory.raw() + u32(ds) * 16; }
};

// A fresh machine for the next case (sim::reset() included).
host_pc& fresh_host_pc();
host_pc& current_host_pc();

} // namespace setup_testing
