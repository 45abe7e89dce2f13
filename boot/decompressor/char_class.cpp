#include "decompressor/char_class.h"

namespace boot {

// Constant-initialised: the table is read-only data, built by no code.
constinit const char_class_bytes char_class_table = make_char_class_table();

} // namespace boot
