// Host simulation of the machine that boot code runs on: physical memory
// regions with guard pages, scripted CPUID, MSRs and control registers, an
// I/O port bus with attached device models and a trace of every access, and
// the halt, which ends the running case.
#pragma once

#include "arch/x86/cpu.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

// Back to power-on state: no memory, no devices, empty trace.
void reset();

// ---- physical memory -------------------------------------------------------

// Maps [address, address + length) as zeroed memory. The region's last byte
// sits directly before an inaccessible page, so reading past it faults.
void map_region(u64 address, u64 length);
// Host pointer to mapped physical memory (fails the test when unmapped).
u8* host(u64 address, u64 length = 1);
bool is_mapped(u64 address, u64 length);

// The tests run on a stack whose host addresses have their low 32 bits in
// [host_stack_window, + host_stack_size). A 32-bit value in that window
// names a local of the code under test (as a 32-bit firmware slot may), so
// tests that hand such values to a 32-bit firmware model keep their
// physical memory out of it.
inline constexpr u64 host_stack_window = 0xE0000000;
inline constexpr u64 host_stack_size = 32ull << 20;
// The upper half of the stack's host addresses; 0 when the tests run on
// another stack.
extern u64 host_stack_upper;
// The host address of a local whose low 32 bits are low32, or 0.
void* host_stack_local(u64 low32);
// Called on every access of boot code to physical memory (the seam's
// map/read/write), before the access: a test lets another party change
// memory between two reads here.
using physical_access_hook = std::function<void(u64 address, u64 length)>;
void set_physical_access_hook(physical_access_hook hook);
// Lets the physical addresses [p, p + length) reach a host object of the code
// under test (a page-aligned global of the image, say): phys::address_of
// already names such an object by its host address, and phys::map then
// answers with the object itself.
void map_host_object(const void* p, u64 length);

// ---- processor -------------------------------------------------------------

void set_cpuid(u32 leaf, u32 subleaf, boot::x86::cpuid_regs regs);
// Asked before the scripted leaves; true when it answered. Stands for
// whatever answers CPUID besides the processor: a #VC handler, a
// hypervisor that changes its answers.
using cpuid_hook = std::function<bool(u32 leaf, u32 subleaf, boot::x86::cpuid_regs& answer)>;
void set_cpuid_hook(cpuid_hook hook);
// How often a leaf was queried through the seam.
int cpuid_queries(u32 leaf);

struct cpu_state {
    std::map<u32, u64> msrs;
    std::vector<u32> msr_reads; // every RDMSR, in order
    u64 cr0 = 0x11, cr2 = 0, cr3 = 0, cr4 = 0;
    u64 xcr0 = 0x1; // x87 only
    int xcr_reads = 0;
    u64 flags = 0x2;
    u64 toggleable_flags = boot::x86::FLAGS_ID | boot::x86::FLAGS_AC | boot::x86::FLAGS_DIRECTION;
    bool fpu_present = true;
    bool rdrand_ready = true;
    u64 rdrand_value = 0;
    int rdrand_failures = 0; // attempts that report no value before rdrand_ready applies
    int rdrand_attempts = 0;
    u64 tsc = 0;
    u64 tsc_step = 1;
    boot::x86::descriptor_pointer gdtr{}, idtr{};
    int halts = 0;
    int pauses = 0;
    bool interrupts_enabled = true;
};
cpu_state& cpu();

// ---- I/O ports -------------------------------------------------------------

struct port_access {
    bool write;
    int width; // 1, 2 or 4 bytes
    u16 port;
    u32 value;
    bool operator==(const port_access&) const = default;
};

class port_device {
public:
    virtual ~port_device() = default;
    virtual u32 read(u16 port, int width) = 0;
    virtual void write(u16 port, int width, u32 value) = 0;
};

// The device answers ports [first, first + count). Unclaimed ports read as
// all ones and ignore writes, as on a real bus.
void attach(u16 first, u16 count, port_device* device);
const std::vector<port_access>& port_trace();
void clear_port_trace();

// ---- halt ------------------------------------------------------------------

// Runs body; returns true when it ended in boot::halt_forever(). The halt
// leaves body by longjmp, so body must not hold objects with destructors
// (containers, strings) across the call that halts.
bool run_until_halt(const std::function<void()>& body);

// Ends the running case as a halt does (run_until_halt returns true), without
// counting a HLT: something outside the processor stopped the guest (the
// hypervisor, on a termination request).
[[noreturn]] void stop_guest();

// Fails the test with what and ends the running case as a halt would (or
// aborts outside run_until_halt): for models that meet something the
// hardware would not survive.
[[noreturn]] void fail_case(const char* what);

} // namespace sim
