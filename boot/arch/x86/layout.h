// Facts about the image that only the link and the image builder know: where
// the image runs, where its payload lies, the values the build derived from
// the kernel it packs. The image reads its own symbols (image/layout.cpp);
// host tests set these through the simulation.
#pragma once

#include "arch/x86/abi_u64.h"
#include "arch/x86/page_table_bits.h"

// The kernel is linked for physical 16 MiB, and 16 MiB is its virtual
// offset unless randomised. No road places it lower: the entry code raises
// its output to at least this, the stub allocates from here up. Read by the
// entry code and the host image builder as well.
#define KERNEL_DEFAULT_BASE ABI_U64(0x1000000)

// The kernel's mapping area ends at 1 GiB of virtual offset, which leaves
// it KERNEL_MAPPING_SPAN above its default one. Its physical and virtual
// bases are 2 MiB aligned, and what a road reserves for it is whole 2 MiB
// from its virtual offset, ending by the area's end (kernel_fits_mapping
// below).
#define KERNEL_MAPPING_END ABI_U64(0x40000000)
#define KERNEL_MAPPING_SPAN (KERNEL_MAPPING_END - KERNEL_DEFAULT_BASE)
#define KERNEL_ALIGN ABI_U64(0x200000)

// The page tables behind the zero-initialised data (page_table_area in
// image.ld). The entry code's 4 GiB map fills their start: one level-4,
// one level-3 and four level-2 tables; the identity-map pool hands out the
// pages behind it.
#define PAGE_TABLE_AREA_BYTES ABI_U64(0x20000)
#define ENTRY32_MAP_DIRECTORIES 4
#define ENTRY32_MAP_BYTES ((2 + ENTRY32_MAP_DIRECTORIES) * PAGE_4K)

#ifndef __ASSEMBLER__
#include "arch/x86/types.h"

namespace boot::layout {

// Values the image builder writes from the kernel it packs; read-only data.
struct build_constants {
    u64 kernel_memory_footprint;
    u64 kernel_text_length;
    u32 packed_length;
    u32 unpacked_length;
    u64 relocation_span; // largest offset from the kernel's load address a relocation target may have
    // The setup header's image_buffer_size, for the entry code, which sees
    // only the page a loader may have edited.
    u32 image_buffer_size;
    u32 unused;
};
static_assert(sizeof(build_constants) == 40);

const build_constants& constants();

// What a road reserves for the kernel: the larger of its unpacked length
// and its memory footprint, in whole 2 MiB; the largest multiple of 2 MiB
// where rounding up would wrap.
constexpr u64 kernel_reservation(u64 unpacked_length, u64 footprint)
{
    const u64 larger = unpacked_length > footprint ? unpacked_length : footprint;
    const u64 mask = KERNEL_ALIGN - 1;
    return larger > ~mask ? ~mask : (larger + mask) & ~mask;
}

// Whether a reservation placed at virtual offset virt ends inside the
// kernel's mapping area, without a sum that could wrap. The decompressor
// refuses a placement where it does not; the image builder refuses a
// kernel whose reservation does not fit at KERNEL_DEFAULT_BASE.
constexpr bool kernel_fits_mapping(u64 reservation, u64 virt)
{
    return virt <= KERNEL_MAPPING_END && reservation <= KERNEL_MAPPING_END - virt;
}
static_assert(kernel_fits_mapping(kernel_reservation(0, KERNEL_MAPPING_SPAN), KERNEL_DEFAULT_BASE));
static_assert(!kernel_fits_mapping(kernel_reservation(0, KERNEL_MAPPING_SPAN + 1), KERNEL_DEFAULT_BASE));
static_assert(!kernel_fits_mapping(kernel_reservation(0, ~u64(0)), KERNEL_DEFAULT_BASE));

// Run address of image offset 0.
u64 run_address();

// Address of the boot heap's area in the running image (the decompressor
// main checks that its own data is reachable).
u64 heap_area_address();
// Run addresses of the named regions behind the zero-initialised data: the
// 128 KiB of page tables and the end of the image's memory footprint.
u64 page_table_area();
u64 image_end();

// The payload: one .xz stream and the u32 unpacked length behind it.
const u8* payload();
u64 payload_size();

} // namespace boot::layout
#endif
