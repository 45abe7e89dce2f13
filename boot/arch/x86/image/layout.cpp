// Layout facts from the link and from what the image builder wrote.
#include "arch/x86/layout.h"

extern "C" {
// Written by the image builder (image/build_constants.S reserves them).
extern const boot::layout::build_constants image_build_constants;
// Linker-script names.
extern const boot::u8 payload_start[];
extern const boot::u8 payload_end[];
extern const boot::u8 image_start[];
extern const boot::u8 heap_area_start[];
extern const boot::u8 page_table_area[];
extern const boot::u8 image_end[];
}

namespace boot::layout {

const build_constants& constants() { return image_build_constants; }

u64 run_address() { return reinterpret_cast<u64>(image_start); }

u64 heap_area_address() { return reinterpret_cast<u64>(heap_area_start); }
u64 page_table_area() { return reinterpret_cast<u64>(::page_table_area); }

u64 image_end() { return reinterpret_cast<u64>(::image_end); }

const u8* payload() { return payload_start; }

u64 payload_size() { return u64(payload_end - payload_start); }

} // namespace boot::layout
