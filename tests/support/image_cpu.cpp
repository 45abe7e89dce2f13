/*
 * Calls one routine of the loaded image and reports how the call ended. A hook over the image's
 * span sees each instruction before it runs: the modelled ones are answered from the public fields
 * and stepped over, the rest are left to the emulator. call() sets up stack and registers, runs,
 * and then tells a return, a halt and a stop apart by the program counter and two flags. Tests
 * fill the model's fields before the call and read its logs afterwards; a callback may change them
 * in between.
 */
#include "support/image_cpu.h"

#include "support/emulator.h"

#include <gtest/gtest.h>

namespace image_test {
namespace {

// Below the image: the stack and the return address that ends a call.
constexpr u64 LOW_AREA = 0x10000;
constexpr u64 LOW_AREA_SIZE = 0x10000;
// Leaves 0x100 bytes above the starting stack for arguments: the top is 0x1FF00 in an area that
// ends at 0x20000.
constexpr u64 STACK_TOP = LOW_AREA + LOW_AREA_SIZE - 0x100;
// No code is needed here, since the run ends on reaching this address.
constexpr u64 RETURN_ADDRESS = LOW_AREA + 0x40;
// A routine that loops is cut off here and is reported as neither returned, halted nor stopped.
constexpr u64 INSTRUCTION_LIMIT = 100000;

// In the order of the instruction encoding (3 is RBX, not RCX), so ModRM fields, extended by REX
// in long mode, index the table directly.
constexpr int gpr64[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                           UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                           UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                           UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
constexpr int gpr32[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                          UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

// Registers a routine must give back as it found them.
struct saved_register {
    // UC_X86_REG_INVALID marks a row that has no 32-bit register and is passed over in that mode.
    int id32, id64;
    u64 value;
};
// ESI and EDI are kept by 32-bit callees, but their 64-bit forms carry arguments, so those rows
// use R12 and R13 in long mode. The R14 and R15 values are wider than 32 bits, so losing an upper
// half shows.
constexpr saved_register callee_saved[] = {
    {UC_X86_REG_EBX, UC_X86_REG_RBX, 0x0B0B0B0B},         {UC_X86_REG_EBP, UC_X86_REG_RBP, 0x0B9B9B9B},
    {UC_X86_REG_ESI, UC_X86_REG_R12, 0x0C1C1C1C},         {UC_X86_REG_EDI, UC_X86_REG_R13, 0x0D1D1D1D},
    {UC_X86_REG_INVALID, UC_X86_REG_R14, 0x0E1E1E1E0E1E}, {UC_X86_REG_INVALID, UC_X86_REG_R15, 0x0F1F0F1F0F1F},
};

} // namespace

struct image_cpu::impl {
    image_cpu& self;
    mode m;
    u64 base;
    emulator cpu{m == mode::long64 ? emulator::mode::long64 : emulator::mode::protected32};
    call_result result;
    bool saved_kept = false;
    bool stop_requested = false;

    u64 reg(int index) const { return cpu.reg(cpu.long_mode() ? gpr64[index] : gpr32[index & 7]); }

    void set_reg(int index, u64 v, bool wide)
    {
        // A 32-bit destination clears the upper half, as the processor does.
        if (cpu.long_mode())
            cpu.set(gpr64[index], wide ? v : u32(v));
        else
            cpu.set(gpr32[index & 7], u32(v));
    }

    // The size must cover the whole instruction, prefix included, or the run resumes in the middle
    // of it.
    void skip(u64 address, u32 size) { cpu.set_pc(address + size); }

    // Gives the test's own field by reference, so reads and writes by the routine share one value.
    // For an unmodelled register the test has already failed and cr0 only serves as something to
    // refer to.
    u64& control(int cr)
    {
        switch (cr) {
        case 0:
            return self.cr0;
        case 3:
            return self.cr3;
        case 4:
            return self.cr4;
        default:
            ADD_FAILURE() << "control register " << cr << " is not modelled";
            return self.cr0;
        }
    }

    // RDRAND reports success in CF and clears the other arithmetic flags whatever the outcome.
    void set_carry(bool carry)
    {
        u64 flags = cpu.reg(UC_X86_REG_EFLAGS) & ~u64(0x8D5); // CF, PF, AF, ZF, SF, OF
        if (carry)
            flags |= 1;
        cpu.set(UC_X86_REG_EFLAGS, flags);
    }

    // The instructions the model answers; everything else runs in unicorn.
    void on_instruction(u64 address)
    {
        // Lengths are taken from the bytes: the emulator does not decode
        // every instruction of the model in 32-bit mode (RDRAND). Read
        // raw: the 16 bytes may run past the end of the mapping.
        unsigned char b[16] = {};
        uc_mem_read(cpu.engine(), address, b, sizeof b);
        u32 i = 0;
        u32 rex = 0;
        // The bytes 0x40 to 0x4F are a REX prefix only in long mode; in 32-bit code they are INC
        // and DEC. For 48 0F C7 F0 (RDRAND RAX), rex is 0x48 and i becomes 1, ModRM F0 gives reg 6
        // and rm 0, and the length is i + 3 = 4.
        if (cpu.long_mode() && (b[0] & 0xF0) == 0x40)
            rex = b[i++];
        const bool rex_w = rex & 8, rex_r = rex & 4, rex_b = rex & 1;

        if (b[i] == 0xF4) {
            result.halted = true;
            result.halt_address = address;
            cpu.stop();
            return;
        }
        if (b[i] != 0x0F)
            return;
        // CPUID and RDMSR have no ModRM byte; for them modrm is a byte of the next instruction and
        // is not used.
        const unsigned char op = b[i + 1], modrm = b[i + 2];
        const int modrm_reg = ((modrm >> 3) & 7) | (rex_r ? 8 : 0);
        const int modrm_rm = (modrm & 7) | (rex_b ? 8 : 0);
        switch (op) {
        case 0xA2: { // CPUID
            const u32 leaf = u32(reg(0)), sub = u32(reg(1));
            self.cpuid_log.push_back({leaf, sub});
            // A sub-leaf without an entry falls back to sub-leaf 0, so a leaf that ignores ECX
            // needs one entry: leaf 1 asked with ECX = 5 finds {1, 0}. A sub-leaf that must read
            // as zero beside a filled sub-leaf 0 needs its own entry.
            auto it = self.cpuid_leaves.find({leaf, sub});
            if (it == self.cpuid_leaves.end())
                it = self.cpuid_leaves.find({leaf, 0});
            const cpuid_answer a = it == self.cpuid_leaves.end() ? cpuid_answer{} : it->second;
            set_reg(0, a.eax, false);
            set_reg(3, a.ebx, false);
            set_reg(1, a.ecx, false);
            set_reg(2, a.edx, false);
            skip(address, i + 2);
            return;
        }
        case 0x32: { // RDMSR
            const u32 msr = u32(reg(1));
            self.msr_reads.push_back(msr);
            // An MSR the test did not set reads as zero instead of faulting; msr_reads still shows
            // that it was asked for.
            const u64 v = self.msrs.count(msr) ? self.msrs.at(msr) : 0;
            set_reg(0, u32(v), false);
            set_reg(2, v >> 32, false);
            skip(address, i + 2);
            return;
        }
        case 0xC7: // RDRAND r32/r64
            // Other instructions share 0F C7, such as CMPXCHG8B with its memory operand; only the
            // register form with reg 6 is answered, and the others run in the emulator.
            if ((modrm & 0xC0) == 0xC0 && ((modrm >> 3) & 7) == 6) {
                self.rdrand_executed++;
                rdrand_offer offer{false, 0};
                // Each execution uses up one offer, so {false, 0} followed by {true, 7} makes the
                // first try fail and the second give 7.
                if (!self.rdrand.empty()) {
                    offer = self.rdrand.front();
                    self.rdrand.pop_front();
                }
                set_reg(modrm_rm, offer.ready ? offer.value : 0, rex_w);
                set_carry(offer.ready);
                skip(address, i + 3);
            }
            return;
        case 0x20: // MOV from CRn
            // Wide without looking at REX.W, because moves from control registers are always 64
            // bits in long mode.
            set_reg(modrm_rm, control(modrm_reg), true);
            skip(address, i + 3);
            return;
        case 0x22: { // MOV to CRn
            const u64 v = reg(modrm_rm);
            // Only the model's field changes; the emulator's own control register keeps its value,
            // so the view of memory stays flat.
            control(modrm_reg) = v;
            self.control_writes.push_back({modrm_reg, v});
            skip(address, i + 3); // first: the callback may end the call
            if (self.on_control_write)
                self.on_control_write(self);
            return;
        }
        default:
            return;
        }
    }
};

image_cpu::image_cpu(mode m, u64 base) : p_(new impl{*this, m, base})
{
    auto& cpu = p_->cpu;
    // A model that decodes RDRAND, so that the hook sees its true length.
    EXPECT_EQ(uc_ctl_set_cpu_model(cpu.engine(), UC_CPU_X86_EPYC), UC_ERR_OK);
    // Mapping initialises the engine, after which the processor model can no longer be chosen.
    cpu.map_image(base);
    cpu.map(LOW_AREA, LOW_AREA_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    // The range is inclusive, hence the - 1. Code that a routine runs outside the image's span
    // gets no answers from the model.
    cpu.on_instruction([x = p_](u64 address) { x->on_instruction(address); }, base,
                       base + protected_image::get().span() - 1);
    cpu.on_write([this](u64 address, int size) {
        // Stores to the stack area are left out, so the log holds only the routine's effects on
        // other memory.
        if (address < LOW_AREA || address >= LOW_AREA + LOW_AREA_SIZE)
            memory_writes.push_back({address, size});
    });
}

image_cpu::~image_cpu() { delete p_; }

u64 image_cpu::symbol(const std::string& name) const { return p_->base + protected_image::get().symbol(name); }

u64 image_cpu::symbol_size(const std::string& name) const { return protected_image::get().symbol_size(name); }

void image_cpu::stop()
{
    // Through the address the run ends at, which the emulator checks at
    // every instruction.
    p_->stop_requested = true;
    // A real return ends at this address too; stop_requested is what lets call() tell the two
    // apart.
    p_->cpu.set_pc(RETURN_ADDRESS);
}

void image_cpu::map(u64 address, u64 size) { p_->cpu.map(address, size, UC_PROT_READ | UC_PROT_WRITE); }

u64 image_cpu::read64(u64 address) const { return p_->cpu.get<u64>(address); }

void image_cpu::write64(u64 address, u64 value) { p_->cpu.put(address, value); }

void image_cpu::write_bytes(u64 address, const std::vector<unsigned char>& bytes) { p_->cpu.write(address, bytes); }

u32 image_cpu::read32(u64 address) const { return p_->cpu.get<u32>(address); }

void image_cpu::write32(u64 address, u32 value) { p_->cpu.put(address, value); }

call_result image_cpu::call(const std::string& routine, u64 argument)
{
    auto& x = *p_;
    x.result = {};
    const u64 entry = symbol(routine);
    const bool wide = x.cpu.long_mode();
    // Laid out as if a CALL had just pushed the return address: in long mode the routine starts at
    // 0x1FEF8, and its RET brings the pointer back to 0x1FF00.
    const u64 sp = STACK_TOP - (wide ? 8 : 4);
    if (wide) {
        write64(sp, RETURN_ADDRESS);
        x.cpu.set(UC_X86_REG_RDI, argument);
    } else {
        write32(sp, u32(RETURN_ADDRESS));
    }
    x.cpu.set(wide ? UC_X86_REG_RSP : UC_X86_REG_ESP, sp);
    for (const auto& r : callee_saved) {
        const int id = wide ? r.id64 : r.id32;
        if (id != UC_X86_REG_INVALID)
            x.cpu.set(id, r.value);
    }

    // These win over the values set above. saved_registers_kept() still compares with the table,
    // so it says nothing useful about a callee-saved register overridden here.
    for (const auto& [id, value] : entry_registers)
        x.cpu.set(id, value);

    // Only this log starts afresh with each call; the CPUID, MSR, RDRAND and control-register
    // records keep growing on the same object.
    memory_writes.clear();
    x.stop_requested = false;
    const uc_err e = x.cpu.run(entry, stop_at ? stop_at : RETURN_ADDRESS, INSTRUCTION_LIMIT);
    EXPECT_EQ(e, UC_ERR_OK) << uc_strerror(e);
    const u64 pc = x.cpu.pc();
    // A halt takes precedence over both other outcomes.
    x.result.returned = !x.result.halted && !x.stop_requested && pc == RETURN_ADDRESS;
    x.result.stopped = !x.result.halted && ((stop_at && pc == stop_at) || x.stop_requested);
    x.result.rax = x.cpu.reg(wide ? UC_X86_REG_RAX : UC_X86_REG_EAX);
    x.result.rsp = x.cpu.reg(wide ? UC_X86_REG_RSP : UC_X86_REG_ESP);
    // A routine that pops too much or too little on its return leaves RSP away from STACK_TOP.
    x.result.stack_balanced = x.result.returned && x.result.rsp == STACK_TOP;

    // Worked out even after a halt or a stop, when the routine may not have restored its registers
    // yet, so the answer matters only for a call that returned.
    x.saved_kept = true;
    for (const auto& r : callee_saved) {
        const int id = wide ? r.id64 : r.id32;
        if (id == UC_X86_REG_INVALID)
            continue;
        if (x.cpu.reg(id) != (wide ? r.value : u32(r.value)))
            x.saved_kept = false;
    }
    return x.result;
}

bool image_cpu::saved_registers_kept() const { return p_->saved_kept; }

u64 image_cpu::call_stack_top() { return STACK_TOP; }

u64 image_cpu::register_value(int unicorn_register) const { return p_->cpu.reg(unicorn_register); }

void image_cpu::set_register(int unicorn_register, u64 value) { p_->cpu.set(unicorn_register, value); }

} // namespace image_test
