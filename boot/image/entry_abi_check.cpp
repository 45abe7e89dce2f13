// The numbers the entry code reads from entry_abi.h, checked at compile
// time against the records they stand for. Built with every image, linked
// into none.
#include "image/entry_abi.h"

#include "decompressor/boot_params.h"
#include "setup/setup_header.h"

namespace boot {

// The page's header copy starts at the header's own file offset.
constexpr usize header_field(usize offset_in_header) { return offsetof(boot_parameter_page, header) + offset_in_header; }

static_assert(PAGE_SCRATCH_STACK == offsetof(boot_parameter_page, scratch_word) + sizeof(u32),
              "the probe's stack starts just above scratch_word");
static_assert(PAGE_IMAGE_ALIGNMENT == header_field(offsetof(setup_header, image_alignment)));
static_assert(PAGE_IMAGE_BUFFER_SIZE == header_field(offsetof(setup_header, image_buffer_size)));
static_assert(IMAGE_ALIGNMENT_MIN == 0x1000 && (IMAGE_ALIGNMENT_DEFAULT & (IMAGE_ALIGNMENT_DEFAULT - 1)) == 0,
              "a page, and a power of two");

} // namespace boot
