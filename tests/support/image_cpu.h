// The image's own bytes, run in an emulated processor (support/emulator.h):
// the protected-mode part is loaded at a chosen address as a loader would
// place it, and one routine is called in 32-bit protected mode or in long
// mode.
//
// The instructions a user-level emulator cannot give a guest meaning for
// (CPUID, RDMSR, RDRAND, MOV to and from CR0/CR3/CR4, HLT) are answered by
// the test's model below. Memory is flat (virtual = physical); what a change
// of page tables does to the view of memory is up to the test (see
// on_control_write).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace image_test {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

struct cpuid_answer {
    u32 eax, ebx, ecx, edx;
};

struct control_write {
    int cr;
    u64 value;
    bool operator==(const control_write&) const = default;
};

// One value RDRAND offers: not ready sets CF = 0 (and a zero register).
struct rdrand_offer {
    bool ready;
    u64 value;
};

struct call_result {
    bool returned = false;  // reached the return address
    bool halted = false;    // executed HLT
    u64 halt_address = 0;   // run address of that HLT
    u64 rax = 0;
    u64 rsp = 0;
    bool stack_balanced = false; // the return popped exactly the return address
    bool stopped = false;        // reached stop_at
};

class image_cpu {
public:
    enum class mode { protected32, long64 };

    // Loads the protected-mode part at base (a multiple of 4 KiB).
    image_cpu(mode m, u64 base);
    ~image_cpu();
    image_cpu(const image_cpu&) = delete;
    image_cpu& operator=(const image_cpu&) = delete;

    // Run address of an image symbol; fails the test when it is missing.
    u64 symbol(const std::string& name) const;
    // Size recorded for a symbol in the image's symbol table.
    u64 symbol_size(const std::string& name) const;

    u64 read64(u64 address) const;
    void write_bytes(u64 address, const std::vector<unsigned char>& bytes);
    void write64(u64 address, u64 value);
    u32 read32(u64 address) const;
    void write32(u64 address, u32 value);

    // Calls the routine with up to one argument (RDI in long mode; nothing
    // is passed in 32-bit mode), the callee-saved registers holding known
    // values that saved_registers_kept() checks afterwards.
    call_result call(const std::string& routine, u64 argument = 0);
    bool saved_registers_kept() const;
    // The stack pointer a call starts with lies 4 or 8 bytes below this
    // (the return address); stack arguments go from here up.
    static u64 call_stack_top();
    // A general register after the call, by its unicorn id.
    u64 register_value(int unicorn_register) const;
    // Sets a register before the call (one the call does not set itself).
    void set_register(int unicorn_register, u64 value);
    // When not 0: the run address at which a call stops (a jump target
    // that does not return), reported as stopped.
    u64 stop_at = 0;
    // Ends the running call from a model callback (on_control_write) after
    // the instruction being answered; reported as stopped.
    void stop();
    // Further memory for the routine (zero-filled, a multiple of 4 KiB),
    // for example a boot parameter page or the target of a move.
    void map(u64 address, u64 size);
    // Registers the call sets last, over the callee-saved values: an
    // entry's inputs (ESI, the page), by unicorn id.
    std::map<int, u64> entry_registers;

    // ---- the model ------------------------------------------------------
    std::map<std::pair<u32, u32>, cpuid_answer> cpuid_leaves; // absent: all zero
    std::vector<std::pair<u32, u32>> cpuid_log;               // (leaf, sub-leaf) asked
    std::map<u32, u64> msrs;
    std::vector<u32> msr_reads;
    std::deque<rdrand_offer> rdrand;  // empty: never ready
    int rdrand_executed = 0;
    u64 cr0 = 0x11, cr3 = 0, cr4 = 0;
    std::vector<control_write> control_writes;
    // Memory the routine wrote outside its stack, (address, size) in order.
    std::vector<std::pair<u64, int>> memory_writes;
    // Called after every MOV to a control register, with the new values in
    // force; a test swaps what memory reads as under the new tables here.
    std::function<void(image_cpu&)> on_control_write;

private:
    struct impl;
    impl* p_;
    friend struct impl;
};

} // namespace image_test
