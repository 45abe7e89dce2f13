#include "efi/memory_protection.h"

#include "arch/x86/page_table_bits.h"
#include "arch/x86/physmem.h"
#include "efi/stub_console.h"

namespace boot {

u64 memory_attribute_protocol;
u64 dxe_services_table;

namespace {

inline constexpr u64 PAGE_MASK = ~(PAGE_4K - 1);

// Memory-attribute protocol members (after This: base, length, attributes,
// each 64 bits wide on either firmware).
inline constexpr u32 SET_MEMORY_ATTRIBUTES = 1;
inline constexpr u32 CLEAR_MEMORY_ATTRIBUTES = 2;

// DXE services table entries.
inline constexpr efi::table_slot DXE_GET_MEMORY_SPACE_DESCRIPTOR{0x38, 0x28};
inline constexpr efi::table_slot DXE_SET_MEMORY_SPACE_ATTRIBUTES{0x40, 0x2C};

// GCD memory-space descriptor, as either firmware fills it. The record
// goes on with two handles (UINTN) behind the type; the buffer holds the
// 64-bit form whole.
inline constexpr u32 GCD_BASE = 0x00;
inline constexpr u32 GCD_LENGTH = 0x08;
inline constexpr u32 GCD_ATTRIBUTES = 0x18;
inline constexpr u32 GCD_TYPE = 0x20;
inline constexpr u32 GCD_DESCRIPTOR_BYTES = 0x38;
inline constexpr u32 GCD_SYSTEM_MEMORY = 2;
inline constexpr u64 PROTECTION_BITS = EFI_MEMORY_RO | EFI_MEMORY_XP;


// A memory-attribute member. The mixed form needs its own slots: every
// argument after This is 64 bits wide and takes two.
efi_status attribute_call(u32 member, u64 base, u64 length, u64 attributes)
{
    u64 protocol = memory_attribute_protocol;
    if (native_firmware())
        return efi::call_protocol(protocol, member, base, length, attributes);
    u64 f = efi::protocol_member(protocol, member);
    return mixed_mode_call(low32(f), low32(protocol), low32(base), high32(base), low32(length), high32(length),
                           low32(attributes), high32(attributes), 0);
}

efi_status get_memory_space_descriptor(u64 base, u8* descriptor)
{
    u64 f = efi::read_field(dxe_services_table, DXE_GET_MEMORY_SPACE_DESCRIPTOR);
    u64 out = efi::pointer_argument(descriptor);
    if (native_firmware())
        return reinterpret_cast<u64(__attribute__((ms_abi)) *)(u64, u64)>(f)(base, out);
    return mixed_mode_call(low32(f), low32(base), high32(base), low32(out), 0, 0, 0, 0, 0);
}

efi_status set_memory_space_attributes(u64 base, u64 length, u64 attributes)
{
    u64 f = efi::read_field(dxe_services_table, DXE_SET_MEMORY_SPACE_ATTRIBUTES);
    if (native_firmware())
        return reinterpret_cast<u64(__attribute__((ms_abi)) *)(u64, u64, u64)>(f)(base, length, attributes);
    return mixed_mode_call(low32(f), low32(base), high32(base), low32(length), high32(length), low32(attributes),
                           high32(attributes), 0, 0);
}

efi_status through_attribute_protocol(u64 low, u64 high)
{
    efi_status s = attribute_call(SET_MEMORY_ATTRIBUTES, low, high - low, EFI_MEMORY_RO);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_WARNING "Failed to set EFI_MEMORY_RO attribute\n");
        return s;
    }
    s = attribute_call(CLEAR_MEMORY_ATTRIBUTES, low, high - low, EFI_MEMORY_XP);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_WARNING "Failed to clear EFI_MEMORY_XP attribute\n");
        return s;
    }
    return EFI_SUCCESS;
}

// Walks the memory-space descriptors over [start, end) and gives every
// protected system-memory piece plain write-back attributes, clipped to the
// page-widened [low, high). Everything ends the walk quietly: the kernel
// may still run where the firmware protects nothing.
void through_dxe_services(u64 start, u64 end, u64 low, u64 high)
{
    u64 cursor = start;
    while (cursor < end) {
        alignas(8) u8 descriptor[GCD_DESCRIPTOR_BYTES] = {};
        if (efi_failed(get_memory_space_descriptor(cursor, descriptor)))
            return;
        u64 base = load_le<u64>(descriptor + GCD_BASE);
        u64 length = load_le<u64>(descriptor + GCD_LENGTH);
        u64 next = base + length;
        // A descriptor that does not reach past the cursor (empty, wrapped,
        // or describing memory below it) would make the walk spin forever.
        if (length == 0 || next <= cursor)
            return;
        bool system_memory = load_le<u32>(descriptor + GCD_TYPE) == GCD_SYSTEM_MEMORY;
        bool protected_memory = load_le<u64>(descriptor + GCD_ATTRIBUTES) & PROTECTION_BITS;
        u64 range_start = base > low ? base : low;
        u64 range_end = next < high ? next : high;
        // The clipped range is empty only for a descriptor that starts
        // beyond the range asked for.
        if (system_memory && protected_memory && range_start < range_end) {
            efi_status s = set_memory_space_attributes(range_start, range_end - range_start, EFI_MEMORY_WB);
            if (efi_failed(s)) {
                stub_log(STUB_LOG_WARNING "Unable to unprotect memory range [%08lx,%08lx]: %lx\n", range_start,
                         range_end, s);
                return;
            }
        }
        cursor = next;
    }
}

} // namespace

efi_status make_range_executable(u64 start, u64 size)
{
    u64 end = start + size;
    u64 low = start & PAGE_MASK;
    u64 high = (end + PAGE_4K - 1) & PAGE_MASK;
    if (memory_attribute_protocol)
        return through_attribute_protocol(low, high);
    if (dxe_services_table)
        through_dxe_services(start, end, low, high);
    return EFI_SUCCESS;
}

} // namespace boot
