// The boot-option record workaround on arbitrary load options: it reads
// nothing past them, and when it unwraps, the result is a tail of the
// options (null exactly when empty) behind a header whose attributes are
// allowed, with its warnings given once.
#include "fuzz_load_options.h"

#include "arch/x86/physmem.h"

namespace {

int one_input(const fuzz::u8* data, size_t size)
{
    fuzz::load_options_case c(data, size);
    fuzz::u64 options = c.image.options;
    fuzz::u32 length = c.image.options_size;
    boot::unwrap_load_option(&options, &length);
    if (options == c.image.options && length == c.image.options_size) {
        fuzz::check(c.env.fw.console_narrow().empty());
        return 0;
    }
    fuzz::check(c.image.options != 0 && c.image.options_size >= 6);
    fuzz::check(length < c.image.options_size);
    fuzz::check((options == 0) == (length == 0));
    if (options)
        fuzz::check(options > c.image.options && options + length == c.image.options + c.image.options_size);
    fuzz::u32 attributes = boot::phys::read<fuzz::u32>(c.image.options);
    fuzz::check((attributes & 0xFFFFE0F6) == 0);
    // Header, a description of at least its zero unit, the end node.
    fuzz::check(c.image.options_size - length >= 6 + 2 + 4);
    fuzz::check(c.env.fw.console_narrow() ==
                "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
                "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
    return 0;
}

} // namespace

EFI_FUZZ_ENTRY(one_input)
