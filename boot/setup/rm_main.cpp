/*
 * Takes the machine from real mode to the 32-bit entry point, gathering what the BIOS knows into
 * the shared parameter page on the way. The loader's header is copied first, because the command
 * line, heap and entry address are all read from that copy. All probing has to be finished before
 * the switch, which turns interrupts off, opens A20, quiets the old hardware, loads the descriptor
 * tables and jumps.
 */
#include "setup/rm_main.h"

#include "arch/x86/cpu.h"

#include "setup/rm_console.h"
#include "setup/rm_cpu.h"
#include "setup/rm_page.h"
#include "setup/rm_probes.h"
#include "setup/rm_string.h"
#include "setup/rm_video.h"

namespace boot {

boot_parameter_page rm_page;
rm_scratch_area rm_scratch;
u32 rm_heap_end = RM_HEAP_START;
u32 rm_heap_cursor;

// Null, null, flat code (0x10), flat data (0x18), and a 32-bit TSS (0x20).
// Kept with the code: the initialised data has no room for it.
[[gnu::section(".rodata.text_tail")]] alignas(8) const u8 rm_switch_gdt[5 * 8] = {
    0,    0,    0,    0,    0,    0,    0,    0,    //
    0,    0,    0,    0,    0,    0,    0,    0,    //
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00, //
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00, //
    0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00,
};

namespace {

constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u16 LEGACY_CMDLINE_MAGIC = 0xA33F;
constexpr u16 LEGACY_CMDLINE_MAGIC_OFFSET = 0x20;
constexpr u16 LEGACY_CMDLINE_OFFSET = 0x22;
constexpr u16 LEGACY_SETUP_SEGMENT = 0x9000;

constexpr u16 CMOS_INDEX = 0x70;
constexpr u8 CMOS_NMI_OFF = 0x80;
constexpr u16 FPU_CLEAR_BUSY = 0xF0;
constexpr u16 FPU_RESET = 0xF1;
constexpr u16 PIC_PRIMARY_MASK = 0x21;
constexpr u16 PIC_SECONDARY_MASK = 0xA1;

constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
constexpr u8 KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xD1;
constexpr u8 KBC_OUTPUT_PORT_A20_ON = 0xDF;
constexpr u8 KBC_NULL_COMMAND = 0xFF;
constexpr u16 FAST_A20_PORT = 0x92;
constexpr u32 A20_PASSES = 255;
constexpr u32 A20_SHORT_TEST = 32;
constexpr u32 A20_LONG_TEST = 2097152;

u8 rm_gdtr_image[6];
const u8 rm_idtr_image[6] = {};

void copy_header()
{
    auto header = static_cast<const u8*>(rm_segment_pointer(SETUP_HEADER_OFFSET));
    rm_mem_copy(&rm_page.header, header, SETUP_HEADER_SIZE);
}

// A loader using the old convention leaves a magic word at 0x20 and the command line's offset at
// 0x22; a nonzero header field takes precedence. An offset below legacy_move_size counts from the
// current data segment, any other from 0x9000: with a move size of 0x8000, offset 0x9000 gives
// 0x90000 + 0x9000 = 0x99000.
void legacy_cmdline()
{
    auto& h = rm_page.header;
    if (h.cmdline_address_low != 0)
        return;
    auto segment_word = [](u16 offset) { return load_le<u16>(rm_segment_pointer(offset)); };
    if (segment_word(LEGACY_CMDLINE_MAGIC_OFFSET) != LEGACY_CMDLINE_MAGIC)
        return;
    u16 offset = segment_word(LEGACY_CMDLINE_OFFSET);
    u32 segment = offset < h.legacy_move_size ? rm_segments().ds : LEGACY_SETUP_SEGMENT;
    h.cmdline_address_low = segment * 16 + offset;
}

// Without the flag rm_heap_end keeps its starting value RM_HEAP_START, so later steps find an
// empty heap.
void set_heap_end()
{
    if (rm_page.header.loader_flags & LOADER_FLAG_CAN_USE_HEAP) {
        rm_heap_end = rm_heap_end_for(rm_page.header.setup_heap_end, rm_stack_pointer());
    } else {
        rm_put_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

void tell_bios_long_mode()
{
    rm_bios_call_with(BIOS_SYSTEM, 0xEC00, 2, 0, 0, nullptr);
}

void a20_bios()
{
    rm_bios_call_with(BIOS_SYSTEM, 0x2401, 0, 0, 0, nullptr);
}

// The drains make sure the controller has taken the previous byte before the next is written; a
// byte sent too early could be lost.
void a20_kbc()
{
    rm_kbc_drain();
    rm_port_access_ops.write8(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
    rm_kbc_drain();
    rm_port_access_ops.write8(KBC_OUTPUT_PORT_A20_ON, KBC_DATA);
    rm_kbc_drain();
    rm_port_access_ops.write8(KBC_NULL_COMMAND, KBC_STATUS);
    rm_kbc_drain();
}

void a20_fast_gate()
{
    u8 v = rm_port_access_ops.read8(FAST_A20_PORT);
    // Bit 1 opens the gate. Bit 0 would reset the machine, so it is cleared whatever was read.
    rm_port_access_ops.write8(u8((v & ~0x01) | 0x02), FAST_A20_PORT);
}

[[noreturn]] void fail(const char* message)
{
    rm_put_string(message);
    rm_halt_forever();
}

void disable_interrupts_and_nmi()
{
    u32 hook = rm_page.header.realmode_hook;
    if (hook) {
        rm_call_realmode_hook(hook);
        return;
    }
    x86::disable_interrupts();
    rm_port_access_ops.write8(CMOS_NMI_OFF, CMOS_INDEX);
    rm_port_delay();
}

void quiet_legacy_hardware()
{
    rm_port_access_ops.write8(0, FPU_CLEAR_BUSY);
    rm_port_delay();
    rm_port_access_ops.write8(0, FPU_RESET);
    rm_port_delay();
    rm_port_access_ops.write8(0xFF, PIC_SECONDARY_MASK);
    rm_port_delay();
    rm_port_access_ops.write8(0xFB, PIC_PRIMARY_MASK);
    rm_port_delay();
}

u32 linear(const void* object) { return u32(rm_segments().ds) * 16 + rm_segment_offset(object); }

} // namespace

// A stack pointer below RM_DEFAULT_STACK yields 0 rather than an unsigned wrap to a huge end, and
// the reserve is added in 32 bits so that sum cannot wrap at 0x10000.
u32 rm_heap_end_for(u16 setup_heap_end, u16 stack_pointer)
{
    u32 reserve_end = u32(setup_heap_end) + RM_HEAP_END_RESERVE;
    u32 below_stack = stack_pointer >= RM_DEFAULT_STACK ? u32(stack_pointer) - RM_DEFAULT_STACK : 0;
    return reserve_end < below_stack ? reserve_end : below_stack;
}

// Returns nonzero when A20 is on. 0xFFFF:0x210 is linear 0x100200, which folds onto 0x200 while
// the line is off, so every new counter value then appears in both places. The value changes each
// time to rule out a chance match. The loop ends at the first difference, so count is only the
// longest wait. The dword at 0x200 lies in the interrupt vector table and must be restored.
int rm_a20_wrap_test(u32 count)
{
    u32 kept = rm_seg_read32(0, 0x200);
    u32 counter = kept;
    u32 seen = counter;
    while (count--) {
        rm_seg_write32(0, 0x200, ++counter);
        rm_port_delay();
        seen = rm_seg_read32(0xFFFF, 0x210);
        if (seen != counter)
            break;
    }
    rm_seg_write32(0, 0x200, kept);
    return int(seen ^ counter);
}

// Returns 0 once both controller buffers are empty and -1 when that never happens. A missing
// controller reads as 0xFF, so 32 such reads in total, not necessarily in a row, end the wait
// early.
int rm_kbc_drain()
{
    u32 absent_reads = 0;
    for (u32 i = 0; i < 100000; ++i) {
        rm_port_delay();
        u8 status = rm_port_access_ops.read8(KBC_STATUS);
        if (status == 0xFF && ++absent_reads == 32)
            return -1;
        if (status & KBC_OUTPUT_FULL) {
            rm_port_delay();
            rm_port_access_ops.read8(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

// Returns 0 on success, the opposite sense to the wrap test. Each pass tries the BIOS, the
// keyboard controller if it drained, then port 0x92, testing in between so that no further method
// runs once the line is on.
int rm_a20_enable()
{
    for (u32 pass = 0; pass < A20_PASSES; ++pass) {
        if (rm_a20_wrap_test(A20_SHORT_TEST))
            return 0;
        a20_bios();
        if (rm_a20_wrap_test(A20_SHORT_TEST))
            return 0;
        int kbc = rm_kbc_drain();
        if (rm_a20_wrap_test(A20_SHORT_TEST))
            return 0;
        if (kbc == 0) {
            a20_kbc();
            if (rm_a20_wrap_test(A20_LONG_TEST))
                return 0;
        }
        a20_fast_gate();
        if (rm_a20_wrap_test(A20_LONG_TEST))
            return 0;
    }
    return -1;
}

void rm_enter_protected_mode()
{
    disable_interrupts_and_nmi();
    if (rm_a20_enable())
        fail("A20 gate not responding, unable to boot...\n");
    quiet_legacy_hardware();

    u32 gdt = linear(rm_switch_gdt);
    // The limit is the offset of the last valid byte, 40 - 1 = 39, and the base must be linear,
    // not a segment offset.
    store_le<u16>(rm_gdtr_image, sizeof rm_switch_gdt - 1);
    store_le<u32>(rm_gdtr_image + 2, gdt);
    rm_load_descriptor_tables(rm_gdtr_image, rm_idtr_image);

    rm_mode_switch_jump(rm_page.header.entry32_address, linear(&rm_page));
}

} // namespace boot

using namespace boot;

void rm_main()
{
    rm_port_access_ops = {rm_port_read8, rm_port_write8, rm_port_write16};
    copy_header();
    legacy_cmdline();
    rm_console_from_cmdline();
    if (rm_cmdline_flag("debug"))
        rm_put_string("early console in setup code\n");
    set_heap_end();
    if (rm_cpu_requirements_check())
        fail("Unable to boot - please use a kernel appropriate for your CPU.\n");
    tell_bios_long_mode();
    rm_memory_probe();
    rm_keyboard_probe();
    if (rm_cpu_level > 5)
        rm_speedstep_probe();
    rm_disk_probe();
    rm_video_setup();
    rm_enter_protected_mode();
}
