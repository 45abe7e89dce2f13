// The linked setup program, the bytes bootimage carries in its setup part,
// run in a CPU emulator (unicorn) on the same simulated PC as the host
// tests: software interrupts go to the BIOS model, IN/OUT to the port bus,
// CPUID to the scripted leaves. A run ends at the 32-bit entry (a hook on
// its address), at a HLT, or at a stop address.
#pragma once

#include "bios_model.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace setup_testing {

struct cpu_registers {
    u32 eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags;
    u16 cs, ds, es, fs, gs, ss, tr, ldtr;
    u32 cr0, gdt_base, gdt_limit, idt_base, idt_limit;
};

enum class run_end { entry32, halted, stop_address, error };

class setup_emulator {
public:
    // setup_part: the first (setup_sector_count + 1) × 512 bytes of bootimage.
    explicit setup_emulator(std::vector<u8> setup_part);
    ~setup_emulator();

    realmode_memory memory;
    pc_model pc{memory};
    kbc_device kbc{memory};
    fast_a20_device fast_a20{memory};
    vga_registers vga;

    u16 segment = 0x1000;       // where the loader put the setup part
    u32 entry32 = 0x100000;     // written into the header's entry32_address
    std::optional<u32> stop_at; // segment offset at which to stop instead
    u64 instruction_limit = 200'000'000;

    // Loads the part and the loader's header fields; call before run().
    void load();
    template <class T> void header(u32 offset, T value) { memory.write<T>(u32(segment) * 16 + offset, value); }
    void cmdline(const std::string& text, u32 address = 0x20000);

    // Starts as a loader does: CS:IP = segment + 0x20 : 0, DS = ES =
    // segment, SS:SP as given, with the high half of ESP as given.
    run_end run(u16 ss, u16 sp, u32 esp_high = 0);

    cpu_registers registers() const;
    std::string error;

private:
    void map_high_memory();
    struct engine;
    std::unique_ptr<engine> e_;
    std::vector<u8> part_;
};

// The setup part of build/bootimage, as the build wrote it.
std::vector<u8> built_setup_part();
// Address of a symbol of the linked setup program (setup.elf), 0 if none.
u32 setup_symbol(const char* name);

} // namespace setup_testing
