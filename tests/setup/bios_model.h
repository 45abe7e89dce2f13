// A PC as the setup program meets it, for both test layers: real-mode
// memory with the A20 line, a scripted BIOS behind the software
// interrupts (register record in and out, a call log), and the port-side
// devices the setup program drives (keyboard controller, port 0x92, the
// VGA registers). The host layer calls it through the setup program's
// seams; the emulator layer from its interrupt and IN/OUT hooks.
#pragma once

#include "setup/rm_machine.h"
#include "sim/machine.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace setup_testing {

using boot::rm_register_frame;
using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

// 1 MiB plus the 64 KiB that segment 0xFFFF reaches. While the A20 line is
// off, addresses wrap at 1 MiB.
class realmode_memory {
public:
    static constexpr u32 SIZE = 0x110000;
    realmode_memory();
    ~realmode_memory();
    realmode_memory(const realmode_memory&) = delete;
    realmode_memory& operator=(const realmode_memory&) = delete;

    u32 linear(u16 segment, u16 offset) const { return resolve(u32(segment) * 16 + offset); }
    u32 resolve(u32 address) const { return a20 ? address : address & 0xFFFFF; }
    u8* at(u32 address) { return bytes_ + resolve(address); }
    u8* at(u16 segment, u16 offset) { return at(u32(segment) * 16 + offset); }
    u8* raw() { return bytes_; }
    template <class T> T read(u32 address) const;
    template <class T> void write(u32 address, T value);

    bool a20 = false;
    std::function<void()> on_a20_change; // the emulator remaps

    void set_a20(bool on)
    {
        bool changed = on != a20;
        a20 = on;
        if (changed && on_a20_change)
            on_a20_change();
    }

private:
    u8* bytes_;
};

template <class T> T realmode_memory::read(u32 address) const
{
    T v{};
    for (unsigned i = 0; i < sizeof v; ++i)
        v |= T(T(bytes_[resolve(address + i)]) << (8 * i));
    return v;
}
template <class T> void realmode_memory::write(u32 address, T value)
{
    for (unsigned i = 0; i < sizeof value; ++i)
        bytes_[resolve(address + i)] = u8(u64(value) >> (8 * i));
}

struct bios_call {
    u8 vector;
    u32 eax, ebx, ecx, edx;
};

struct e820_entry {
    u64 address, length;
    u32 type;
};

struct disk {
    u8 drive;
    bool edd = true;
    u8 edd_version = 0x30;
    u16 interface_support = 0x0007;
    u16 bytes_per_sector = 512;
    u8 legacy_cl = 0x3F, legacy_ch = 0xFF, legacy_dh = 0x0F; // drive parameters (AH = 8)
    bool geometry = true;
    std::vector<u8> first_sector; // empty: the read fails
};

struct vesa_mode {
    u16 id;
    u16 attributes;
    u16 width, height;
    u8 planes = 1, bits_per_pixel = 0, memory_model = 0, image_pages = 0;
    u16 bytes_per_line = 0;
    u32 frame_buffer = 0;
    u8 masks[8] = {};
};

// Answers of the BIOS. Defaults: a VGA at mode 3 with 80×25, no VESA, A20
// already on, a memory map of two entries, no disks, no keys.
struct bios_script {
    // interrupt 15h
    std::vector<e820_entry> e820{{0, 0x9FC00, 1}, {0x100000, 0x7F00000, 1}};
    bool e820_supported = true;
    int e820_stop_smap_after = -1; // answer EAX != "SMAP" from this call on
    bool e801_supported = true;
    u16 e801_ax = 0x3C00, e801_bx = 0x07F0, e801_cx = 0, e801_dx = 0;
    u16 memory_88 = 0xFFFF;
    bool speedstep = false;
    u32 speedstep_regs[4] = {};
    bool a20_service = true; // AX=2401h turns the line on
    // interrupt 13h
    std::vector<disk> disks;
    // interrupt 16h
    std::deque<u8> keys;
    // Keys typed later: they arrive once a poll has found no key pending
    // (so a flush of the keyboard buffer does not take them).
    std::deque<u8> later_keys;
    u8 shift_flags = 0x20;
    // interrupt 1Ah: seconds the clock reports, one per call (the last
    // repeats); clock_fails: carry set, DH 0
    std::vector<u8> clock_seconds{0};
    bool clock_fails = false;
    // interrupt 10h
    u8 adapter_kind = 2; // 0 CGA/MDA, 1 EGA, 2 VGA
    u8 video_mode = 3;
    u16 columns = 80;
    u8 rows = 25;
    u8 cursor_column = 0, cursor_row = 0;
    u16 cursor_shape = 0x0607;
    u16 char_height = 16;
    bool vesa = false;
    u16 vesa_version = 0x0300;
    u32 vesa_capabilities = 0;
    u16 vesa_memory_64k = 256;
    std::vector<vesa_mode> vesa_modes;
    bool vesa_dac_switchable_answer = true;
    u8 dac_width_answer = 8;
    bool vesa_pm_interface = true;
    bool vesa_list_unterminated = false; // the list runs on without 0xFFFF
    bool edid = true;
    std::vector<u8> bios_modes_text{0x03, 0x07}; // BIOS modes that set (besides VESA/std)
    // Every register a service may change is changed (the caller must not
    // care), with the documented outputs still right.
    bool clobber_everything = false;
};

class pc_model {
public:
    explicit pc_model(realmode_memory& memory) : memory_(memory) {}

    bios_script script;
    std::vector<bios_call> calls;
    std::string screen;      // every teletype character
    std::vector<u16> set_modes; // AH=0 mode sets and VESA sets (0x4000 | mode)
    u32 edid_writes = 0;

    // Resolves a segment:offset buffer of a call (the host layer overrides
    // it for objects that live outside the simulated segment).
    std::function<u8*(u16 segment, u16 offset, u32 length)> buffer;

    void interrupt(u8 vector, rm_register_frame& r);
    int calls_to(u8 vector, int ah = -1) const;

    // Writes the BIOS data area to match the current video state.
    void update_bios_data_area();

private:
    u8* buffer_at(u16 segment, u16 offset, u32 length);
    void video(rm_register_frame& r);
    void disk_service(rm_register_frame& r);
    void system(rm_register_frame& r);
    void keyboard(rm_register_frame& r);
    void clock(rm_register_frame& r);
    void vesa(rm_register_frame& r);

    realmode_memory& memory_;
    size_t clock_index_ = 0;
    int e820_calls_ = 0;
};

// The port-side devices: keyboard controller (status/data, output-port
// write turning A20 on), port 0x92, the VGA miscellaneous output and
// indexed registers. present = false makes the controller read 0xFF.
class kbc_device : public sim::port_device {
public:
    kbc_device(realmode_memory& memory, bool present = true);
    u32 read(u16 port, int width) override;
    void write(u16 port, int width, u32 value) override;
    bool present;
    bool a20_gate_works = true;
    std::vector<u8> commands, data;

private:
    realmode_memory& memory_;
    bool expect_output_port_ = false;
};

class fast_a20_device : public sim::port_device {
public:
    explicit fast_a20_device(realmode_memory& memory) : memory_(memory) {}
    u32 read(u16, int) override { return value; }
    void write(u16, int, u32 v) override;
    u8 value = 0;
    bool works = true;

private:
    realmode_memory& memory_;
};

class vga_registers : public sim::port_device {
public:
    u32 read(u16 port, int width) override;
    void write(u16 port, int width, u32 value) override;
    u8 misc = 0x67; // colour, as a VGA BIOS leaves it
    u8 crtc[0x20] = {};
    u8 graphics[0x10] = {};
    u8 attribute[0x20] = {};
    std::vector<std::pair<u8, u8>> crtc_writes; // (index, value)

private:
    u8 crtc_index_ = 0, graphics_index_ = 0, attribute_index_ = 0;
};

} // namespace setup_testing
