// The framework's Yorl-subdevice module: a digital-I/O subdevice of 24
// channels on one Yorl chip (ports A, B and C, 8 lines each).
#pragma once

#include "malvex/malvex.h"

extern "C" {

// Direction values passed to a chip access callback.
constexpr int YORL_IO_READ = 0;
constexpr int YORL_IO_WRITE = 1;

// Reaches the chip some other way than plain port I/O: returns the byte read
// for YORL_IO_READ, ignored otherwise.
using yorl_io_fn = int (*)(malvex_device* dev, int dir, int port, int data, unsigned long regbase);

// Sets s up on the chip at regbase (io null: plain port input and output),
// every line an input.
int subdev_yorl_init(malvex_device* dev, malvex_subdevice* s, yorl_io_fn io, unsigned long regbase);
unsigned long subdev_yorl_regbase(malvex_subdevice* s);

} // extern "C"
