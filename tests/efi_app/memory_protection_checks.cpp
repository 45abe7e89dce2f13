// Under real firmware: a range made executable (through whichever interface
// the firmware offers, checked in the firmware's own page tables), the
// 5-level trampoline prepared when the processor has LA57, and after the
// exit from boot services the switch, checked from CR4.LA57 and by walking
// the tables then in force.
#include "arch/x86/cpu.h"
#include "arch/x86/paging_ops.h"
#include "arch/x86/physmem.h"
#include "efi/memory_protection.h"
#include "efi/memory_services.h"
#include "efi/paging_switch.h"
#include "efi/stub_console.h"
#include "efi/stub_format.h"

using namespace boot;

namespace {

constexpr u64 PAGE = 0x1000;
constexpr u64 ENTRY_PRESENT = 1, ENTRY_LARGE = 1 << 7;
constexpr u64 ENTRY_NO_EXECUTE = 1ull << 63;
constexpr u64 ENTRY_ADDRESS = 0x000FFFFFFFFFF000;
constexpr u64 NOT_MAPPED = ~0ull;

struct translation {
    u64 physical = NOT_MAPPED;
    bool no_execute = false;
};

// The processor's walk through the tables in force: 4 or 5 levels, 1 GiB
// and 2 MiB leaves, no-execute from any level.
translation translate(u64 linear)
{
    translation t;
    int levels = (x86::read_cr4() & x86::CR4_LA57) ? 5 : 4;
    u64 table = x86::read_cr3() & ENTRY_ADDRESS;
    for (int level = levels; level >= 1; level--) {
        u64 shift = 12 + 9 * u64(level - 1);
        u64 entry = phys::read<u64>(table + 8 * ((linear >> shift) & 511));
        if (!(entry & ENTRY_PRESENT))
            return {};
        t.no_execute = t.no_execute || (entry & ENTRY_NO_EXECUTE);
        if (level == 1 || (level <= 3 && (entry & ENTRY_LARGE))) {
            u64 size = 1ull << shift;
            t.physical = (entry & ENTRY_ADDRESS & ~(size - 1)) | (linear & (size - 1));
            return t;
        }
        table = entry & ENTRY_ADDRESS;
    }
    return {};
}

// What the stub main finds before it calls anything here.
void find_protection_interfaces()
{
    dxe_services_table = stub_find_config_table(DXE_SERVICES_TABLE_GUID);
    if (dxe_services_table && phys::read<u64>(dxe_services_table) != DXE_SERVICES_SIGNATURE)
        dxe_services_table = 0;
    efi_guid g = MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    u64 protocol = 0;
    efi::locate_protocol(&g, 0, &protocol);
    memory_attribute_protocol = protocol;
}

// Marks the range no-execute through the DXE services, as a strict
// firmware policy would have mapped it; true when the tables show it.
bool protect_first(u64 base, u64 length)
{
    if (!dxe_services_table)
        return false;
    u64 set = phys::read<u64>(dxe_services_table + 0x40);
    auto f = reinterpret_cast<u64(__attribute__((ms_abi)) *)(u64, u64, u64)>(set);
    if (f(base, length, EFI_MEMORY_WB | EFI_MEMORY_XP) != EFI_SUCCESS)
        return false;
    return translate(base).no_execute;
}

bool executable_range_check()
{
    find_protection_interfaces();
    const char* path = memory_attribute_protocol ? "the memory-attribute protocol"
                       : dxe_services_table      ? "the DXE services"
                                                 : "nothing";
    stub_log(STUB_LOG_INFO "efi-app: executable range through %s\n", path);
    u64 block = 0;
    if (alloc_pages_below(2 * PAGE, &block, ~0ull) != EFI_SUCCESS)
        return false;
    bool protected_first = !memory_attribute_protocol && protect_first(block, 2 * PAGE);
    stub_log(STUB_LOG_INFO "efi-app: range mapped no-execute first: %s\n", protected_first ? "yes" : "no");
    // Two pages once widened.
    efi_status s = make_range_executable(block + 0x800, PAGE);
    bool executable = s == EFI_SUCCESS;
    for (u64 p = block; p < block + 2 * PAGE; p += PAGE) {
        translation t = translate(p);
        executable = executable && t.physical == p && !t.no_execute;
    }
    stub_log(STUB_LOG_INFO "efi-app: executable range: %s\n", executable ? "yes" : "no");
    return executable;
}

u64 sgdt_base(u16* limit)
{
    x86::descriptor_pointer d{};
    asm volatile("sgdt %0" : "=m"(d));
    *limit = d.limit;
    return d.base;
}

} // namespace

bool memory_protection_checks()
{
    bool ok = executable_range_check();
    efi_status s = efi_setup_5level_paging();
    stub_log(STUB_LOG_INFO "efi-app: 5-level trampoline: %s\n",
             s != EFI_SUCCESS ? "failed" : paging_trampoline ? "prepared" : "none");
    return ok && s == EFI_SUCCESS;
}

// After the exit: no firmware, so the report goes through the caller's
// serial writer.
bool paging_switch_checks(void (*report)(const char*))
{
    char line[200];
    u64 old_cr3 = x86::read_cr3();
    bool was_five = x86::read_cr4() & x86::CR4_LA57;
    switch_paging_levels();
    bool five = x86::read_cr4() & x86::CR4_LA57;
    if (!paging_trampoline || was_five) {
        print_to_buffer(line, sizeof line, "efi-app: paging after the switch: %u levels, unchanged\n",
                        five ? 5u : 4u);
        report(line);
        return five == was_five && x86::read_cr3() == old_cr3;
    }
    // 5 levels under a top table whose one entry is the firmware's table,
    // the code, the stack and the trampoline still where they were.
    u64 top = x86::read_cr3() & ENTRY_ADDRESS;
    bool entries = phys::read<u64>(top) == (old_cr3 | 0x67);
    for (u64 i = 1; i < 512; i++)
        entries = entries && phys::read<u64>(top + 8 * i) == 0;
    u64 code = reinterpret_cast<u64>(&paging_switch_checks);
    u64 stack = phys::address_of(line);
    bool identity = translate(code).physical == code && translate(stack).physical == stack &&
                    translate(paging_trampoline).physical == paging_trampoline;
    u16 limit = 0;
    u64 gdt = sgdt_base(&limit);
    bool ok = five && top == paging_trampoline + PAGE && entries && identity && limit == 0x17 &&
              gdt == trampoline_gdt_base(phys::address_of(trampoline_gdt), paging_trampoline);
    print_to_buffer(line, sizeof line,
                    "efi-app: paging after the switch: %u levels, top entry 0 names the firmware's table: %s, "
                    "identity kept: %s\n",
                    five ? 5u : 4u, entries ? "yes" : "no", identity ? "yes" : "no");
    report(line);
    return ok;
}
