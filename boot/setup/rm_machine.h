// What the setup program needs from the machine beyond the x86 seams of
// arch/x86/cpu.h (CPUID, MSRs, flags, ports, the FPU probe): the BIOS call,
// memory outside the setup segment, the segment registers and the pieces of
// the mode switch. The 16-bit build implements them in rm16/; host tests
// supply a simulated BIOS and real-mode memory.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// The register record of a BIOS call. The byte and word halves are the
// low parts of the 32-bit fields, as on the processor.
struct [[gnu::packed]] rm_register_frame {
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
    u16 gs, fs, es, ds;
    u32 eflags;

    u16 di() const { return u16(edi); }
    u16 si() const { return u16(esi); }
    u16 bx() const { return u16(ebx); }
    u16 dx() const { return u16(edx); }
    u16 cx() const { return u16(ecx); }
    u16 ax() const { return u16(eax); }
    u8 al() const { return u8(eax); }
    u8 ah() const { return u8(eax >> 8); }
    u8 bl() const { return u8(ebx); }
    u8 bh() const { return u8(ebx >> 8); }
    u8 cl() const { return u8(ecx); }
    u8 ch() const { return u8(ecx >> 8); }
    u8 dl() const { return u8(edx); }
    u8 dh() const { return u8(edx >> 8); }
    void set_ax(u16 v) { eax = (eax & 0xFFFF0000u) | v; }
    void set_bx(u16 v) { ebx = (ebx & 0xFFFF0000u) | v; }
    void set_cx(u16 v) { ecx = (ecx & 0xFFFF0000u) | v; }
    void set_dx(u16 v) { edx = (edx & 0xFFFF0000u) | v; }
    void set_di(u16 v) { edi = (edi & 0xFFFF0000u) | v; }
    void set_si(u16 v) { esi = (esi & 0xFFFF0000u) | v; }
    void set_ah(u8 v) { eax = (eax & 0xFFFF00FFu) | u32(v) << 8; }
    void set_al(u8 v) { eax = (eax & 0xFFFFFF00u) | v; }
    void set_bh(u8 v) { ebx = (ebx & 0xFFFF00FFu) | u32(v) << 8; }
    void set_bl(u8 v) { ebx = (ebx & 0xFFFFFF00u) | v; }
    void set_dh(u8 v) { edx = (edx & 0xFFFF00FFu) | u32(v) << 8; }
    void set_dl(u8 v) { edx = (edx & 0xFFFFFF00u) | v; }
    bool carry() const { return eflags & RM_FLAG_CARRY; }
    bool zero() const { return eflags & RM_FLAG_ZERO; }

    static constexpr u32 RM_FLAG_CARRY = 0x0001;
    static constexpr u32 RM_FLAG_ZERO = 0x0040;
};
static_assert(sizeof(rm_register_frame) == 44);
static_assert(offsetof(rm_register_frame, eax) == 28);
static_assert(offsetof(rm_register_frame, gs) == 32);
static_assert(offsetof(rm_register_frame, eflags) == 40);

struct rm_segment_registers {
    u16 ds, fs, gs;
};

// Memory as the setup program sees it: segment:offset pairs, below 1 MiB
// plus the 64 KiB that segment 0xFFFF reaches (which wraps to 0 while the
// A20 line is off).
u8 rm_seg_read8(u16 segment, u16 offset);
u16 rm_seg_read16(u16 segment, u16 offset);
u32 rm_seg_read32(u16 segment, u16 offset);
void rm_seg_write8(u16 segment, u16 offset, u8 value);
void rm_seg_write16(u16 segment, u16 offset, u16 value);
void rm_seg_write32(u16 segment, u16 offset, u32 value);

rm_segment_registers rm_segments();
u16 rm_code_segment();
u16 rm_stack_pointer();

// The setup segment's bytes at an offset (the heap), and the offset of
// an object of the setup program (what a BIOS call takes in DI, SI, BX).
void* rm_segment_pointer(u32 offset);
u16 rm_segment_offset(const void* object);

// Loads the GDT and IDT registers from 6-byte images (limit, 32-bit base).
void rm_load_descriptor_tables(const u8* gdtr, const u8* idtr);

} // namespace boot

extern "C" {
// Issues software interrupt vector with every register from in; copies
// them all into out (when not null) afterwards. The caller's registers,
// segment registers and flags survive.
void rm_bios_call(boot::u8 vector, const boot::rm_register_frame* in, boot::rm_register_frame* out);
// Far call of the loader's real-mode hook (offset low, segment high).
void rm_call_realmode_hook(boot::u32 hook);
// Sets PE and jumps to entry (32-bit) with ESI = page.
[[noreturn]] void rm_mode_switch_jump(boot::u32 entry, boot::u32 page_linear);
[[noreturn]] void rm_halt_forever();
}
