// The end of every fatal path. In the image's 32- and 64-bit code:
// interrupts off, then HLT for ever, so that only an NMI can wake the
// processor, and it goes straight back to HLT. The setup program's 16-bit
// halt (rm_halt_forever) leaves interrupts as the BIOS has them, so that
// the BIOS keeps serving the keyboard, its reboot keys among them. On the
// host the simulation ends the running case so that the test can inspect
// what was printed.
#pragma once

namespace boot {

[[noreturn]] void halt_forever();

} // namespace boot
