// The stub's console and levelled log. Messages are UTF-8; the firmware's
// text console takes UTF-16, so the writer converts in pieces. Nothing here
// allocates: every buffer is a local.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// Levelled messages are shown when their level is below this: 7 by
// default, 4 with "quiet", 10 with "efi=debug". Negative silences all.
extern s32 stub_log_threshold;

// Level prefixes a message format may begin with.
#define STUB_LOG_ERROR "\0013ERROR: "
#define STUB_LOG_WARNING "\0014WARNING: "
#define STUB_LOG_INFO "\0016"
#define STUB_LOG_DEBUG "\0017DEBUG: "
#define STUB_LOG_CONTINUE "\001c"

// A NUL-terminated UTF-16 string through ConOut's OutputString; the
// status is ignored.
void console_out_wide(const u16* text);
// A NUL-terminated UTF-8 string, converted piecewise (line feeds get a
// carriage return first; malformed bytes are shown one by one).
void console_out_utf8(const char* text);

// Formats into a 256-byte buffer and shows it when its level passes the
// threshold ("EFI stub: " before levelled messages). Returns the message
// length when shown whole, 0 when filtered out, -1 when cut.
int stub_log(const char* format, ...);

} // namespace boot
