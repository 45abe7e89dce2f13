/*
 * Plays a PC's firmware and port hardware from a script. interrupt logs each call, then passes the
 * register record to a handler that chooses by function number and edits the record in place;
 * larger results go through buffer_at into memory. Handlers also update the script, so a mode set
 * in one call shows in later queries. The BIOS service, the keyboard controller and port 0x92 all
 * switch the A20 state of the realmode_memory they were given, which must outlive them.
 */
#include "bios_model.h"

#include <cstdlib>
#include <cstring>

namespace setup_testing {

realmode_memory::realmode_memory()
{
    // aligned_alloc wants a size that is a multiple of the alignment, and 0x110000 is. The highest
    // address a segment pair can form, FFFF:FFFF, is 0x10FFEF and still lies inside.
    bytes_ = static_cast<u8*>(std::aligned_alloc(4096, SIZE));
    std::memset(bytes_, 0, SIZE);
}

realmode_memory::~realmode_memory() { std::free(bytes_); }

namespace {
constexpr u32 CARRY = rm_register_frame::RM_FLAG_CARRY;
constexpr u32 ZERO = rm_register_frame::RM_FLAG_ZERO;
void set_carry(rm_register_frame& r, bool on) { r.eflags = on ? r.eflags | CARRY : r.eflags & ~CARRY; }
} // namespace

u8* pc_model::buffer_at(u16 segment, u16 offset, u32 length)
{
    // The hook may decline by returning null, and the address then resolves in real-mode memory.
    // Only the hook gets to see the length.
    if (buffer)
        if (u8* p = buffer(segment, offset, length))
            return p;
    return memory_.at(segment, offset);
}

int pc_model::calls_to(u8 vector, int ah) const
{
    int n = 0;
    // A negative ah counts every function of the vector. AH is taken from the logged EAX, so it is
    // the value at entry even where the service overwrote it.
    for (auto& c : calls)
        if (c.vector == vector && (ah < 0 || int((c.eax >> 8) & 0xFF) == ah))
            ++n;
    return n;
}

void pc_model::update_bios_data_area()
{
    memory_.write<u16>(0x44A, script.columns);
    // The BIOS data area holds the last row's number, so 25 rows are stored as 24.
    memory_.write<u8>(0x484, u8(script.rows - 1));
    memory_.write<u16>(0x485, script.char_height);
}

void pc_model::interrupt(u8 vector, rm_register_frame& r)
{
    calls.push_back({vector, r.eax, r.ebx, r.ecx, r.edx});
    // Kept to tell outputs from untouched registers: the scrambling below spares a register whose
    // value differs from the one at entry.
    rm_register_frame before = r;
    switch (vector) {
    case 0x10: video(r); break;
    case 0x13: disk_service(r); break;
    case 0x15: system(r); break;
    case 0x16: keyboard(r); break;
    case 0x1A: clock(r); break;
    default: break;
    }
    if (script.clobber_everything) {
        // Registers no service of this model returns are scrambled.
        if (r.ebp == before.ebp)
            r.ebp = 0xDEAD0000 | vector;
        if (r.esi == before.esi)
            r.esi = 0x51510000;
        // EDI is left alone for video calls because a VESA service returns an offset in DI, which
        // could happen to equal the value passed in.
        if (r.edi == before.edi && vector != 0x10)
            r.edi = 0xD1D10000;
        r.fs = 0x1234;
        r.gs = 0x5678;
        if (r.ds == before.ds)
            r.ds = 0x4321;
        r.eflags |= 0x400; // direction flag left set
    }
}

void pc_model::video(rm_register_frame& r)
{
    u8 ah = r.ah();
    switch (ah) {
    case 0x00: {
        // Bit 7 asks the BIOS not to clear the screen and is not part of the mode number: 0x83
        // sets mode 3.
        u8 mode = r.al() & 0x7F;
        set_modes.push_back(mode);
        bool known = mode == 3 || mode == 7;
        for (u8 m : script.bios_modes_text)
            known |= m == mode;
        // An unknown mode is logged but changes nothing, so a caller that reads the mode back
        // through AH=0x0F finds the old one.
        if (known) {
            script.video_mode = mode;
            script.columns = 80;
            script.rows = 25;
            update_bios_data_area();
        }
        return;
    }
    case 0x01: script.cursor_shape = r.cx(); return;
    case 0x02:
        script.cursor_row = r.dh();
        script.cursor_column = r.dl();
        return;
    case 0x03:
        r.set_dx(u16(script.cursor_row << 8 | script.cursor_column));
        r.set_cx(script.cursor_shape);
        return;
    case 0x0E: {
        char c = char(r.al());
        screen += c;
        return;
    }
    case 0x0F:
        r.set_al(script.video_mode);
        r.set_ah(u8(script.columns));
        r.set_bh(0);
        return;
    case 0x11:
        // Rows follow from scan lines over font height: with 8-line characters, 400 lines on a VGA
        // give 50 rows and 350 on an EGA give 43. The 14-line font gives 28 rows.
        if (r.al() == 0x12) {
            script.char_height = 8;
            script.rows = u8(script.adapter_kind == 2 ? 50 : 43);
        } else if (r.al() == 0x11) {
            script.char_height = 14;
            script.rows = 28;
        }
        update_bios_data_area();
        return;
    case 0x12:
        if (r.bl() == 0x10) {
            if (script.adapter_kind == 0)
                return; // BL stays 0x10: no EGA
            r.set_bx(0x0003); // colour, 256 KiB
            r.set_cx(0x0009);
        }
        return;
    case 0x1A:
        // AL echoes 0x1A only on a VGA; other adapters leave it at 0, which tells the caller that
        // the function is absent.
        if (r.al() == 0 && script.adapter_kind == 2) {
            r.set_al(0x1A);
            r.set_bx(0x0008);
        }
        return;
    case 0x4F: vesa(r); return;
    default: return;
    }
}

void pc_model::vesa(rm_register_frame& r)
{
    if (!script.vesa)
        return; // AX comes back unchanged: not 0x004F
    u8 function = r.al();
    // AL=0x4F says the function is supported and AH=0 that it succeeded. The failures below return
    // 0x014F, supported but failed.
    auto ok = [&] { r.set_ax(0x004F); };
    switch (function) {
    case 0x00: {
        u8* block = buffer_at(r.es, r.di(), 512);
        std::memset(block, 0, 512);
        std::memcpy(block, "VESA", 4);
        std::memcpy(block + 4, &script.vesa_version, 2);
        std::memcpy(block + 0x0A, &script.vesa_capabilities, 4);
        // The mode list in the video BIOS's own memory.
        u16 list_offset = 0x0100;
        // The block carries a far pointer to the list, offset first and then segment: C000:0100 is
        // linear 0xC0100.
        u16 list_segment = 0xC000;
        u8* list = memory_.at(list_segment, list_offset);
        size_t i = 0;
        for (; i < script.vesa_modes.size() && i < 120; ++i)
            std::memcpy(list + 2 * i, &script.vesa_modes[i].id, 2);
        u16 end = 0xFFFF;
        std::memcpy(list + 2 * i, &end, 2);
        // Overwrites the ids and the end mark just written, so a reader has to stop by a limit of
        // its own.
        if (script.vesa_list_unterminated)
            for (u32 k = 0; k < 0x8000; ++k)
                list[k] = u8(k & 1 ? 0x01 : 0x12); // id 0x112 without end
        std::memcpy(block + 0x0E, &list_offset, 2);
        std::memcpy(block + 0x10, &list_segment, 2);
        std::memcpy(block + 0x12, &script.vesa_memory_64k, 2);
        ok();
        return;
    }
    case 0x01:
        for (auto& m : script.vesa_modes) {
            if (m.id != r.cx())
                continue;
            // Only the fields below are written; the rest of the 256 bytes keeps what the caller
            // had there.
            u8* b = buffer_at(r.es, r.di(), 256);
            std::memcpy(b + 0, &m.attributes, 2);
            std::memcpy(b + 0x10, &m.bytes_per_line, 2);
            std::memcpy(b + 0x12, &m.width, 2);
            std::memcpy(b + 0x14, &m.height, 2);
            b[0x18] = m.planes;
            b[0x19] = m.bits_per_pixel;
            b[0x1B] = m.memory_model;
            b[0x1D] = m.image_pages;
            std::memcpy(b + 0x1F, m.masks, 8);
            std::memcpy(b + 0x28, &m.frame_buffer, 4);
            ok();
            return;
        }
        r.set_ax(0x014F);
        return;
    case 0x02:
        // The mask drops the flag bits above the mode number, so 0x4112 matches mode 0x112. The
        // log keeps BX whole, so a test can see which flags were asked for.
        for (auto& m : script.vesa_modes)
            if (m.id == (r.bx() & 0x1FF)) {
                set_modes.push_back(r.bx());
                ok();
                return;
            }
        r.set_ax(0x014F);
        return;
    case 0x08:
        if (script.vesa_dac_switchable_answer) {
            r.set_bh(script.dac_width_answer);
            ok();
        }
        return;
    case 0x0A:
        if (script.vesa_pm_interface) {
            r.es = 0xC000;
            r.set_di(0x1234);
            ok();
        }
        return;
    case 0x15:
        if (!script.edid)
            return;
        // Other BL values only learn that the service exists. BL=1 delivers a recognisable
        // pattern, E0 to EF repeated eight times, and is the only case counted.
        if (r.bl() == 1) {
            u8* b = buffer_at(r.es, r.di(), 128);
            for (int i = 0; i < 128; ++i)
                b[i] = u8(0xE0 + (i & 0xF));
            ++edid_writes;
        }
        ok();
        return;
    default: return;
    }
}

void pc_model::disk_service(rm_register_frame& r)
{
    const disk* d = nullptr;
    for (auto& x : script.disks)
        if (x.drive == r.dl())
            d = &x;
    switch (r.ah()) {
    case 0x41:
        // A failing disk call leaves carry as it came in, so the caller sees the failure in carry
        // only if it set the flag beforehand.
        if (d && d->edd) {
            set_carry(r, false);
            r.set_bx(0xAA55);
            r.set_ah(d->edd_version);
            r.set_cx(d->interface_support);
        } else {
            r.set_ah(0x01);
        }
        return;
    case 0x48:
        if (d && d->edd) {
            u8* block = buffer_at(r.ds, r.si(), 74);
            u16 length = 0x1E;
            std::memcpy(block, &length, 2);
            std::memcpy(block + 0x18, &d->bytes_per_sector, 2);
            set_carry(r, false);
        }
        return;
    case 0x08:
        if (d && d->geometry) {
            set_carry(r, false);
            // CX packs CH over CL, and DX the highest head over the number of drives: the default
            // geometry with two disks gives CX=0xFF3F and DX=0x0F02.
            r.set_cx(u16(d->legacy_ch << 8 | d->legacy_cl));
            r.set_dx(u16(d->legacy_dh << 8 | script.disks.size()));
        } else {
            r.set_ah(0x01);
        }
        return;
    case 0x02:
        // Serves a single request, one sector at cylinder 0, head 0, sector 1; sectors count from
        // 1, hence CX=1.
        if (d && !d->first_sector.empty() && r.cx() == 1 && r.dh() == 0 && r.al() == 1) {
            u8* b = buffer_at(r.es, r.bx(), d->bytes_per_sector);
            // Copies no more than the test supplied, so a short first_sector leaves the tail of
            // the buffer unchanged.
            std::memcpy(b, d->first_sector.data(), std::min<size_t>(d->first_sector.size(), d->bytes_per_sector));
            set_carry(r, false);
            r.set_ah(0);
        } else {
            r.set_ah(0x01);
        }
        return;
    default: return;
    }
}

void pc_model::system(rm_register_frame& r)
{
    if (r.eax == 0xE820 && r.edx == 0x534D4150) {
        // Counts failed calls too and runs on for the model's lifetime, so a second scan of the
        // map does not start again at 0.
        int call = e820_calls_++;
        u32 index = r.ebx;
        if (!script.e820_supported || index >= script.e820.size()) {
            r.eax = 0x86 << 8;
            return;
        }
        const e820_entry& e = script.e820[index];
        u8* b = buffer_at(r.es, r.di(), 20);
        std::memcpy(b, &e.address, 8);
        std::memcpy(b + 8, &e.length, 8);
        std::memcpy(b + 16, &e.type, 4);
        // Call numbers start at 0: with e820_stop_smap_after = 1 the first call still answers with
        // the signature and the second returns 0.
        r.eax = script.e820_stop_smap_after >= 0 && call >= script.e820_stop_smap_after ? 0 : 0x534D4150;
        r.ecx = 20;
        // EBX is the index of the next entry, and 0 ends the map: with two entries the calls
        // return 1, then 0.
        r.ebx = index + 1 < script.e820.size() ? index + 1 : 0;
        set_carry(r, false);
        return;
    }
    switch (r.ax()) {
    case 0xE801:
        if (script.e801_supported) {
            set_carry(r, false);
            r.set_ax(script.e801_ax);
            r.set_bx(script.e801_bx);
            r.set_cx(script.e801_cx);
            r.set_dx(script.e801_dx);
        }
        return;
    case 0x2401:
        if (script.a20_service) {
            memory_.set_a20(true);
            set_carry(r, false);
            r.set_ah(0);
        }
        return;
    case 0xEC00: set_carry(r, false); return;
    default: break;
    }
    if (r.ah() == 0x88) {
        r.set_ax(script.memory_88);
        set_carry(r, false);
        return;
    }
    if (r.eax == 0xE980 && r.edx == 0x47534943 && script.speedstep) {
        r.eax = script.speedstep_regs[0];
        r.ebx = script.speedstep_regs[1];
        r.ecx = script.speedstep_regs[2];
        r.edx = script.speedstep_regs[3];
        set_carry(r, false);
    }
}

void pc_model::keyboard(rm_register_frame& r)
{
    switch (r.ah()) {
    case 0x00:
        if (!script.keys.empty()) {
            // Keys are single bytes, so AL gets the character and AH, the scan code, is 0. With no
            // key pending the call returns at once with AX unchanged.
            r.set_ax(script.keys.front());
            script.keys.pop_front();
        }
        return;
    case 0x01:
        if (script.keys.empty()) {
            r.eflags |= ZERO;
            // This poll still reports no key; the swap makes the later keys visible to the next
            // one. As keys is empty here, later_keys ends up empty and they arrive only once.
            script.keys.swap(script.later_keys);
        } else {
            r.eflags &= ~ZERO;
            r.set_ax(script.keys.front());
        }
        return;
    case 0x02: r.set_al(script.shift_flags); return;
    default: return;
    }
}

void pc_model::clock(rm_register_frame& r)
{
    if (r.ah() != 0x02)
        return;
    if (script.clock_fails) {
        r.set_dh(0);
        return;
    }
    // Needs at least one entry in clock_seconds. With {5, 6} the calls report 5, 6, 6 and so on.
    u8 seconds = script.clock_seconds[std::min(clock_index_, script.clock_seconds.size() - 1)];
    ++clock_index_;
    r.set_dh(seconds);
    set_carry(r, false);
}

// ---- devices ----------------------------------------------------------------

kbc_device::kbc_device(realmode_memory& memory, bool present_) : present(present_), memory_(memory) {}

u32 kbc_device::read(u16 port, int)
{
    // All bits set includes the input-buffer-full bit, so a caller waiting for the controller to
    // become ready must give up by itself.
    if (!present)
        return 0xFF;
    return port == 0x64 ? 0x1C : 0x00; // input buffer empty, output buffer empty
}

void kbc_device::write(u16 port, int, u32 value)
{
    if (!present)
        return;
    if (port == 0x64) {
        commands.push_back(u8(value));
        // Command 0xD1 announces that the next data byte goes to the output port, whose bit 1 is
        // the A20 gate: 0xD1 then 0xDF turns the line on. Any other command in between cancels
        // this.
        expect_output_port_ = value == 0xD1;
        return;
    }
    data.push_back(u8(value));
    if (expect_output_port_ && a20_gate_works)
        memory_.set_a20(value & 0x02);
    expect_output_port_ = false;
}

void fast_a20_device::write(u16, int, u32 v)
{
    // Stored even when the gate does not work, so the port reads back as written while A20 stays
    // put.
    value = u8(v);
    if (works)
        memory_.set_a20(v & 0x02);
}

u32 vga_registers::read(u16 port, int)
{
    switch (port) {
    case 0x3CC: return misc;
    case 0x3C1: return attribute[attribute_index_ & 0x1F];
    case 0x3CF: return graphics[graphics_index_ & 0xF];
    case 0x3D5:
    case 0x3B5: return crtc[crtc_index_ & 0x1F];
    default: return 0xFF;
    }
}

void vga_registers::write(u16 port, int width, u32 value)
{
    auto crtc_write = [&](u8 index, u8 v) {
        // The index is latched and logged as written; only the array access is masked to its 32
        // registers.
        crtc_index_ = index;
        crtc[index & 0x1F] = v;
        crtc_writes.push_back({index, v});
    };
    switch (port) {
    case 0x3C2: misc = u8(value); return;
    case 0x3C0: attribute_index_ = u8(value); return;
    // A 16-bit write carries the index in its low byte and the data in its high byte: 0x0506 puts
    // 5 into register 6.
    case 0x3CE: graphics_index_ = u8(value); if (width == 2) graphics[graphics_index_ & 0xF] = u8(value >> 8); return;
    case 0x3D4:
    // The colour and monochrome port pairs reach the same register set, whichever one misc
    // selects.
    case 0x3B4:
        if (width == 2)
            crtc_write(u8(value), u8(value >> 8));
        else
            crtc_index_ = u8(value);
        return;
    case 0x3D5:
    case 0x3B5: crtc_write(crtc_index_, u8(value)); return;
    default: return;
    }
}

} // namespace setup_testing
