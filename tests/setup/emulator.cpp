/*
 * Runs the setup program's machine code in a Unicorn x86 engine that shares its memory with the
 * simulated PC. Hooks pass software interrupts to the BIOS model, and port accesses and CPUID to
 * the simulated hardware. load() and then cmdline() prepare memory, run() opens the engine and
 * drives it to one of its ends, and registers() reads the final state from the engine, which stays
 * open until destruction. Callbacks only set flags and stop the engine; run() acts on them once it
 * has returned. Two free functions fetch the built image and look up addresses in the ELF file.
 */
#include "emulator.h"

#include "arch/x86/cpu.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>

namespace setup_testing {

struct setup_emulator::engine {
    uc_engine* uc = nullptr;
    uc_hook hooks[5] = {};
    // Set when the A20 line changes; the run loop then maps the memory above 1 MiB anew and goes
    // on.
    bool remap = false;
    bool at_entry32 = false;
    bool at_stop = false;
    bool high_separate = false;
};

namespace {

u32 reg32(uc_engine* uc, int r)
{
    // Starts at zero because a read of a 16-bit segment register may fill only the low half.
    u32 v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}

void set32(uc_engine* uc, int r, u32 v) { uc_reg_write(uc, r, &v); }

// The registers a BIOS call frame and a register dump have in common.
template <class Frame>
void read_common(uc_engine* uc, Frame& r)
{
    r.eax = reg32(uc, UC_X86_REG_EAX);
    r.ebx = reg32(uc, UC_X86_REG_EBX);
    r.ecx = reg32(uc, UC_X86_REG_ECX);
    r.edx = reg32(uc, UC_X86_REG_EDX);
    r.esi = reg32(uc, UC_X86_REG_ESI);
    r.edi = reg32(uc, UC_X86_REG_EDI);
    r.ebp = reg32(uc, UC_X86_REG_EBP);
    r.ds = u16(reg32(uc, UC_X86_REG_DS));
    r.es = u16(reg32(uc, UC_X86_REG_ES));
    r.fs = u16(reg32(uc, UC_X86_REG_FS));
    r.gs = u16(reg32(uc, UC_X86_REG_GS));
    r.eflags = reg32(uc, UC_X86_REG_EFLAGS);
}

// The BIOS model works on a copy of the registers, which is then written back. CS, IP, SS and ESP
// are not in the frame, so the program goes on behind its INT without an IRET.
void on_interrupt(uc_engine* uc, u32 number, void* user)
{
    auto* self = static_cast<setup_emulator*>(user);
    rm_register_frame r{};
    read_common(uc, r);
    // Such a number would be cut to a wrong vector by the u8 cast, 0x110 to 0x10 for example.
    if (number > 0xFF) {
        uc_emu_stop(uc);
        return;
    }
    self->pc.interrupt(u8(number), r);
    set32(uc, UC_X86_REG_EAX, r.eax);
    set32(uc, UC_X86_REG_EBX, r.ebx);
    set32(uc, UC_X86_REG_ECX, r.ecx);
    set32(uc, UC_X86_REG_EDX, r.edx);
    set32(uc, UC_X86_REG_ESI, r.esi);
    set32(uc, UC_X86_REG_EDI, r.edi);
    set32(uc, UC_X86_REG_EBP, r.ebp);
    set32(uc, UC_X86_REG_DS, r.ds);
    set32(uc, UC_X86_REG_ES, r.es);
    set32(uc, UC_X86_REG_FS, r.fs);
    set32(uc, UC_X86_REG_GS, r.gs);
    // BIOS services report failure in the carry flag, so the flags must go back too.
    set32(uc, UC_X86_REG_EFLAGS, r.eflags);
    if (self->pc.script.clobber_everything) {
        // The high half of ESP is not the BIOS's to keep either.
        u32 esp = reg32(uc, UC_X86_REG_ESP);
        // SP stays intact, so 0x0000FFF0 becomes 0xBAD0FFF0; code that addresses its stack through
        // the full ESP without clearing the high half goes astray.
        set32(uc, UC_X86_REG_ESP, (esp & 0xFFFF) | 0xBAD00000);
    }
}

u32 on_in(uc_engine*, u32 port, int size, void*)
{
    switch (size) {
    case 1: return boot::x86::in8(u16(port));
    case 2: return boot::x86::in16(u16(port));
    default: return boot::x86::in32(u16(port));
    }
}

void on_out(uc_engine*, u32 port, int size, u32 value, void*)
{
    switch (size) {
    case 1: boot::x86::out8(u16(port), u8(value)); break;
    case 2: boot::x86::out16(u16(port), u16(value)); break;
    default: boot::x86::out32(u16(port), value); break;
    }
}

int on_cpuid(uc_engine* uc, void*)
{
    auto r = boot::x86::cpuid(reg32(uc, UC_X86_REG_EAX), reg32(uc, UC_X86_REG_ECX));
    set32(uc, UC_X86_REG_EAX, r.eax);
    set32(uc, UC_X86_REG_EBX, r.ebx);
    set32(uc, UC_X86_REG_ECX, r.ecx);
    set32(uc, UC_X86_REG_EDX, r.edx);
    // A non-zero result tells Unicorn to skip its own CPUID, which would overwrite these
    // registers.
    return 1;
}

struct code_stop {
    setup_emulator* self;
    bool* flag;
};

} // namespace

setup_emulator::setup_emulator(std::vector<u8> setup_part) : e_(std::make_unique<engine>()), part_(std::move(setup_part))
{
    sim::attach(0x60, 1, &kbc);
    sim::attach(0x64, 1, &kbc);
    sim::attach(0x92, 1, &fast_a20);
    sim::attach(0x3B4, 0x2C, &vga);
    // Runs start with the line on unless a test turns it off before run().
    memory.a20 = true;
}

setup_emulator::~setup_emulator()
{
    // Null if run() was never called or couldn't open an engine.
    if (e_->uc)
        uc_close(e_->uc);
}

void setup_emulator::load()
{
    // The copy comes first, since it would overwrite the header field written next. entry32 must
    // have its final value by now, as run() hooks the same address.
    std::memcpy(memory.at(u32(segment) * 16), part_.data(), part_.size());
    header<u32>(0x214, entry32);
    pc.update_bios_data_area();
}

void setup_emulator::cmdline(const std::string& text, u32 address)
{
    // Length plus one, to take the terminating zero along. Call this after load(), which would
    // overwrite the pointer in the header.
    std::memcpy(memory.raw() + address, text.c_str(), text.size() + 1);
    header<u32>(0x228, address);
}

void setup_emulator::map_high_memory()
{
    // Segment 0xFFFF's reach above 1 MiB: its own memory with the A20 line
    // on, the first 64 KiB again with it off.
    uc_engine* uc = e_->uc;
    // Unicorn refuses to map over an existing range, so the old mapping goes first.
    uc_mem_unmap(uc, 0x100000, 0x10000);
    u8* backing = memory.a20 ? memory.raw() + 0x100000 : memory.raw();
    uc_mem_map_ptr(uc, 0x100000, 0x10000, UC_PROT_ALL, backing);
    e_->high_separate = memory.a20;
}

run_end setup_emulator::run(u16 ss, u16 sp, u32 esp_high)
{
    uc_err err = uc_open(UC_ARCH_X86, UC_MODE_16, &e_->uc);
    if (err) {
        error = uc_strerror(err);
        return run_end::error;
    }
    uc_engine* uc = e_->uc;
    // Mapped by pointer, so the emulated code and the BIOS model see each other's writes at once.
    uc_mem_map_ptr(uc, 0, 0x100000, UC_PROT_ALL, memory.raw());
    uc_mem_map_ptr(uc, 0x100000, 0x10000, UC_PROT_ALL, memory.raw() + 0x100000);
    e_->high_separate = true;
    if (!memory.a20)
        map_high_memory();
    // This can fire inside a port write while the engine is executing, so the mapping isn't
    // touched here.
    memory.on_a20_change = [this] {
        e_->remap = true;
        uc_emu_stop(e_->uc);
    };

    // A begin address above the end address (1, 0) makes a hook apply everywhere.
    uc_hook_add(uc, &e_->hooks[0], UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
    uc_hook_add(uc, &e_->hooks[1], UC_HOOK_INSN, reinterpret_cast<void*>(on_in), this, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc, &e_->hooks[2], UC_HOOK_INSN, reinterpret_cast<void*>(on_out), this, 1, 0, UC_X86_INS_OUT);
    uc_hook_add(uc, &e_->hooks[3], UC_HOOK_INSN, reinterpret_cast<void*>(on_cpuid), this, 1, 0, UC_X86_INS_CPUID);
    // Code hooks run before the instruction at their address, so registers() shows the state on
    // arrival there.
    auto on_code = [](uc_engine* u, u64 address, u32, void* user) {
        auto* self = static_cast<setup_emulator*>(user);
        if (address == self->entry32)
            self->e_->at_entry32 = true;
        else
            self->e_->at_stop = true;
        uc_emu_stop(u);
    };
    using code_cb = void (*)(uc_engine*, u64, u32, void*);
    // A lambda without captures converts to a function pointer, which can then be cast to the
    // void* Unicorn takes; the lambda object itself can't.
    code_cb cb = on_code;
    uc_hook_add(uc, &e_->hooks[4], UC_HOOK_CODE, reinterpret_cast<void*>(cb), this, entry32, entry32);
    uc_hook stop_hook;
    if (stop_at) {
        // Linear address: segment 0x1000 with offset 0x200 gives 0x10200.
        u64 linear = u64(segment) * 16 + *stop_at;
        uc_hook_add(uc, &stop_hook, UC_HOOK_CODE, reinterpret_cast<void*>(cb), this, linear, linear);
    }

    // 0x20 paragraphs are 512 bytes, so execution starts at the second sector: segment 0x1000
    // gives CS 0x1020, linear 0x10200.
    u16 cs = u16(segment + 0x20);
    set32(uc, UC_X86_REG_CS, cs);
    set32(uc, UC_X86_REG_DS, segment);
    set32(uc, UC_X86_REG_ES, segment);
    set32(uc, UC_X86_REG_FS, 0);
    set32(uc, UC_X86_REG_GS, 0);
    set32(uc, UC_X86_REG_SS, ss);
    set32(uc, UC_X86_REG_ESP, esp_high << 16 | sp);
    set32(uc, UC_X86_REG_EFLAGS, 0x2);

    u64 begin = u64(cs) * 16;
    for (;;) {
        // Starts take a linear address. There is no timeout, and the instruction limit counts
        // afresh after each remap.
        err = uc_emu_start(uc, begin, 0xFFFFFFFF, 0, instruction_limit);
        if (err) {
            error = uc_strerror(err);
            return run_end::error;
        }
        // A stop requested by a hook is no error to Unicorn, so only the flags tell why it
        // returned.
        if (e_->at_entry32)
            return run_end::entry32;
        if (e_->at_stop)
            return run_end::stop_address;
        if (e_->remap) {
            e_->remap = false;
            map_high_memory();
            u32 ip = reg32(uc, UC_X86_REG_EIP);
            u32 cs_now = reg32(uc, UC_X86_REG_CS);
            begin = u64(cs_now) * 16 + (ip & 0xFFFF);
            continue;
        }
        u32 ip = reg32(uc, UC_X86_REG_EIP);
        u32 cs_now = reg32(uc, UC_X86_REG_CS);
        // In protected mode EIP is taken as the linear address, as with flat segments; in real
        // mode CS * 16 is added.
        u32 at = (reg32(uc, UC_X86_REG_CR0) & 1) ? ip : cs_now * 16 + ip;
        // 0xF4 is HLT. The instruction pointer is already behind it, so the byte before is looked
        // at. A run that used up its instruction limit also gets here and normally ends as an
        // error.
        if (at > 0 && *memory.at(at - 1) == 0xF4)
            return run_end::halted;
        error = "emulation stopped at " + std::to_string(at);
        return run_end::error;
    }
}

cpu_registers setup_emulator::registers() const
{
    // Needs the engine opened by run().
    uc_engine* uc = e_->uc;
    cpu_registers r{};
    read_common(uc, r);
    r.esp = reg32(uc, UC_X86_REG_ESP);
    r.eip = reg32(uc, UC_X86_REG_EIP);
    r.cs = u16(reg32(uc, UC_X86_REG_CS));
    r.ss = u16(reg32(uc, UC_X86_REG_SS));
    r.cr0 = reg32(uc, UC_X86_REG_CR0);
    // For TR and LDTR the selector is of interest, for GDTR and IDTR the base and limit.
    uc_x86_mmr tr{}, ldtr{}, gdtr{}, idtr{};
    uc_reg_read(uc, UC_X86_REG_TR, &tr);
    uc_reg_read(uc, UC_X86_REG_LDTR, &ldtr);
    uc_reg_read(uc, UC_X86_REG_GDTR, &gdtr);
    uc_reg_read(uc, UC_X86_REG_IDTR, &idtr);
    r.tr = tr.selector;
    r.ldtr = ldtr.selector;
    r.gdt_base = u32(gdtr.base);
    r.gdt_limit = gdtr.limit;
    r.idt_base = u32(idtr.base);
    r.idt_limit = idtr.limit;
    return r;
}

std::vector<u8> built_setup_part()
{
    std::ifstream in(SETUP_TEST_BOOTIMAGE, std::ios::binary);
    // 0x5000 bytes are 40 sectors of 512. A missing or shorter file fails the read, and the result
    // is then empty.
    std::vector<u8> part(0x5000);
    in.read(reinterpret_cast<char*>(part.data()), std::streamsize(part.size()));
    if (!in)
        part.clear();
    return part;
}

u32 setup_symbol(const char* name)
{
    std::ifstream in(SETUP_TEST_ELF, std::ios::binary);
    std::vector<u8> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto get32 = [&](size_t at) {
        u32 v = 0;
        std::memcpy(&v, elf.data() + at, 4);
        return v;
    };
    auto get16 = [&](size_t at) {
        u16 v = 0;
        std::memcpy(&v, elf.data() + at, 2);
        return v;
    };
    // 52 bytes is the size of an ELF32 header, and the \x01 behind the magic marks a 32-bit file.
    // The literal is split because "\x7FE" would be read as one escape. A file that can't be
    // opened leaves the vector empty and ends here too.
    if (elf.size() < 52 || std::memcmp(elf.data(), "\x7F" "ELF\x01", 5) != 0)
        return 0;
    // ELF32 section headers: e_shoff at 0x20, e_shentsize 0x2E, e_shnum 0x30.
    u32 shoff = get32(0x20);
    u16 shentsize = get16(0x2E), shnum = get16(0x30);
    for (u16 i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t(i) * shentsize;
        if (get32(sh + 4) != 2) // SHT_SYMTAB
            continue;
        // File offset, size and link of the section; for a symbol table the link is the index of
        // the section with its names.
        u32 offset = get32(sh + 0x10), size = get32(sh + 0x14), link = get32(sh + 0x18);
        size_t strtab = get32(shoff + size_t(link) * shentsize + 0x10);
        // Symbols take 16 bytes: the name's offset in the string table first, the address at 4.
        // The first match wins.
        for (u32 s = 0; s + 16 <= size; s += 16) {
            const char* symbol = reinterpret_cast<const char*>(elf.data() + strtab + get32(offset + s));
            if (std::strcmp(symbol, name) == 0)
                return get32(offset + s + 4);
        }
    }
    return 0;
}

} // namespace setup_testing
