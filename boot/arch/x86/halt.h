// The end of every fatal path. In the image: HLT for ever, any wake-up leads
// straight back to HLT. On the host the simulation ends the running case so
// that the test can inspect what was printed.
#pragma once

namespace boot {

[[noreturn]] void halt_forever();

} // namespace boot
