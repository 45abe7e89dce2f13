/*
 * Simulates the machine under the boot code: memory, CPUID, registers, ports and halts. One static
 * machine holds nearly all the state; the sim functions let a test set it up, and the boot
 * functions at the end answer the code under test from it. A memory access enters at phys::map,
 * which calls the hook, translates the address and lets host find the backing bytes. Halts and
 * fatal failures leave by longjmp to the innermost run_until_halt, so guest code has to run inside
 * one.
 */
#include "machine.h"
#include "encryption_check.h"
#include "hypervisor.h"
#include "layout.h"
#include "mmu.h"

#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr u64 PAGE = 4096;

// base and length are physical; host is where base lies inside the mapping, while mapping and
// mapping_length are what munmap needs.
struct region {
    u64 base;
    u64 length;
    u8* host;
    void* mapping;
    u64 mapping_length;
};

struct cpuid_key {
    u32 leaf, subleaf;
    bool operator<(const cpuid_key& o) const { return leaf != o.leaf ? leaf < o.leaf : subleaf < o.subleaf; }
};

struct port_range {
    u16 first;
    u16 count;
    port_device* device;
};

struct host_object {
    u64 address;
    u64 length;
};

struct machine {
    std::vector<region> regions;
    std::vector<host_object> host_objects;
    std::map<cpuid_key, boot::x86::cpuid_regs> cpuid;
    std::map<u32, int> cpuid_queries;
    cpu_state cpu;
    std::vector<port_range> ports;
    std::vector<port_access> trace;
    // Points into the stack frame of the innermost run_until_halt. While it is null, a halt or
    // fatal failure aborts the process.
    std::jmp_buf* halt_target = nullptr;
    cpuid_hook cpuid_answer;
    physical_access_hook physical_access;
};

machine& m()
{
    static machine instance;
    return instance;
}

void unmap_all()
{
    for (auto& r : m().regions)
        munmap(r.mapping, r.mapping_length);
    m().regions.clear();
}

const region* find(u64 address, u64 length)
{
    // Subtracting offsets avoids overflow in address + length. With base and length 0x1000, 4
    // bytes at 0x1FFC fit (0xFFC <= 0xFFC) and 5 do not (0xFFC > 0xFFB). The range must lie in one
    // region, even if another adjoins it.
    for (auto& r : m().regions)
        if (address >= r.base && length <= r.length && address - r.base <= r.length - length)
            return &r;
    return nullptr;
}

bool in_host_object(u64 address, u64 length)
{
    for (auto& o : m().host_objects)
        if (address >= o.address && length <= o.length && address - o.address <= o.length - length)
            return true;
    return false;
}

// Takes a plain text: it leaves by longjmp, which would leak a string.
[[noreturn]] void fail(const char* what)
{
    ADD_FAILURE() << what;
    if (m().halt_target)
        std::longjmp(*m().halt_target, 2);
    std::abort();
}

port_device* device_for(u16 port)
{
    // Where ranges overlap, the device attached first answers.
    for (auto& r : m().ports)
        if (port >= r.first && port - r.first < r.count)
            return r.device;
    return nullptr;
}

u32 port_in(u16 port, int width)
{
    auto* d = device_for(port);
    // A port without a device reads as all ones, 0xFF for one byte. Width 4 is apart because
    // shifting a 32-bit value by 32 is undefined.
    u32 v = d ? d->read(port, width) : (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
    m().trace.push_back({false, width, port, v});
    return v;
}

void port_out(u16 port, int width, u32 value)
{
    // Traced before the device acts, so the write is on record even if the device ends the case.
    m().trace.push_back({true, width, port, value});
    if (auto* d = device_for(port))
        d->write(port, width, value);
}

} // namespace

// Pointers obtained from host or phys::map into a region die here with its mapping. halt_target is
// left alone, since the run_until_halt that set it also restores it.
void reset()
{
    unmap_all();
    m().host_objects.clear();
    m().cpuid.clear();
    m().cpuid_queries.clear();
    m().cpu = cpu_state{};
    m().ports.clear();
    m().trace.clear();
    m().cpuid_answer = nullptr;
    m().physical_access = nullptr;
    image() = image_facts{};
    reset_hypervisor();
    reset_encryption_check();
    reset_paging();
}

u64 host_stack_upper = 0;

void* host_stack_local(u64 low32)
{
    // Testing the lower bound first keeps the subtraction from wrapping.
    if (!host_stack_upper || low32 < host_stack_window || low32 - host_stack_window >= host_stack_size)
        return nullptr;
    return reinterpret_cast<void*>(host_stack_upper | low32);
}

void map_region(u64 address, u64 length)
{
    if (length == 0 || find(address, 1) || (address + length - 1 >= address && find(address + length - 1, 1)))
        fail("map_region: empty or overlapping region");
    // Room for the region and 16 bytes of slack, between two guard pages.
    u64 pages = (length + 16 + PAGE - 1) / PAGE;
    u64 mapping_length = (pages + 2) * PAGE;
    // Everything starts inaccessible and only the middle pages are opened below, so the first and
    // last page fault on a stray access.
    void* mapping = mmap(nullptr, mapping_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        fail("map_region: out of host memory");
    u8* usable = static_cast<u8*>(mapping) + PAGE;
    mprotect(usable, pages * PAGE, PROT_READ | PROT_WRITE);
    // End flush against the trailing guard page, keeping 16-byte alignment
    // congruent with the physical address.
    u8* h = usable + pages * PAGE - length;
    // Lowers h by at most 15 bytes, which the slack covers. For length 0x1001 at 0x100000, h
    // starts at usable + 0xFFF and moves down 15 to usable + 0xFF0.
    h -= (reinterpret_cast<uintptr_t>(h) - address) & 15;
    m().regions.push_back({address, length, h, mapping, mapping_length});
}

bool is_mapped(u64 address, u64 length) { return find(address, length) || in_host_object(address, length); }

// Such an object is addressed by its own host address. Only address and length are kept, so it
// must outlive the guest's use of it.
void map_host_object(const void* p, u64 length) { m().host_objects.push_back({reinterpret_cast<u64>(p), length}); }

u8* host(u64 address, u64 length)
{
    // A zero length is looked up as one byte, so even an empty access needs a mapped address.
    const region* r = find(address, length ? length : 1);
    if (!r && in_host_object(address, length ? length : 1))
        return reinterpret_cast<u8*>(address);
    if (!r) {
        char text[96];
        std::snprintf(text, sizeof text, "access to unmapped physical memory [%#llx, +%#llx)",
                      (unsigned long long)address, (unsigned long long)length);
        fail(text);
    }
    return r->host + (address - r->base);
}

void set_cpuid(u32 leaf, u32 subleaf, boot::x86::cpuid_regs regs) { m().cpuid[{leaf, subleaf}] = regs; }

void set_cpuid_hook(cpuid_hook hook) { m().cpuid_answer = std::move(hook); }

void set_physical_access_hook(physical_access_hook hook) { m().physical_access = std::move(hook); }

int cpuid_queries(u32 leaf) { return m().cpuid_queries[leaf]; }

cpu_state& cpu() { return m().cpu; }

// The device is not owned and must stay alive while the guest can reach its ports.
void attach(u16 first, u16 count, port_device* device) { m().ports.push_back({first, count, device}); }

const std::vector<port_access>& port_trace() { return m().trace; }

void clear_port_trace() { m().trace.clear(); }

// Nothing with a destructor may be alive across the longjmp.
void fail_case(const char* what)
{
    ADD_FAILURE() << what;
    if (m().halt_target)
        std::longjmp(*m().halt_target, 2);
    std::abort();
}

bool run_until_halt(const std::function<void()>& body)
{
    std::jmp_buf target;
    // Set before setjmp and unchanged after it, so its value survives the longjmp; restoring it
    // lets calls nest.
    std::jmp_buf* outer = m().halt_target;
    m().halt_target = &target;
    // 0 is the first pass, 1 a halt or stop, 2 a failure. Only 1 yields true, so a body that
    // simply returns yields false.
    int why = setjmp(target);
    if (why == 0)
        body();
    m().halt_target = outer;
    return why == 1;
}

// Ends the case as halt_forever does, but without counting in cpu.halts.
void stop_guest()
{
    if (m().halt_target)
        std::longjmp(*m().halt_target, 1);
    ADD_FAILURE() << "guest stopped outside sim::run_until_halt";
    std::abort();
}

} // namespace sim

// ---- the seams, answered by the simulation ---------------------------------

namespace boot {

[[noreturn]] void halt_forever()
{
    sim::m().cpu.halts++;
    if (sim::m().halt_target)
        std::longjmp(*sim::m().halt_target, 1);
    ADD_FAILURE() << "boot code halted outside sim::run_until_halt";
    std::abort();
}

namespace phys {

void* map(u64 address, u64 length)
{
    // The hook sees the address as the guest gave it, before translation.
    if (sim::m().physical_access)
        sim::m().physical_access(address, length);
    return sim::host(sim::translate_access(address, length, false), length);
}

// The inverse of host for region memory: a pointer 0x10 bytes into a region based at 0x100000
// gives 0x100010.
u64 address_of(const void* p)
{
    auto h = static_cast<const u8*>(p);
    for (auto& r : sim::m().regions)
        if (h >= r.host && h < r.host + r.length)
            return r.base + u64(h - r.host);
    // Not simulated memory (a global of the code under test): its host
    // address stands for itself.
    return reinterpret_cast<u64>(p);
}

} // namespace phys

namespace x86 {

cpuid_regs cpuid(u32 leaf, u32 subleaf)
{
    // Counted per leaf, whatever the sub-leaf, and before the hook, so queries the hook answers
    // count too.
    sim::m().cpuid_queries[leaf]++;
    cpuid_regs answer{};
    // A hook that returns false passes the query on to the table, and anything it wrote to answer
    // is dropped.
    if (sim::m().cpuid_answer && sim::m().cpuid_answer(leaf, subleaf, answer))
        return answer;
    auto& table = sim::m().cpuid;
    auto it = table.find({leaf, subleaf});
    if (it == table.end())
        it = table.find({leaf, 0});
    return it == table.end() ? cpuid_regs{} : it->second;
}

u64 read_msr(u32 msr)
{
    sim::m().cpu.msr_reads.push_back(msr);
    // An MSR that was never set reads as 0.
    return sim::m().cpu.msrs[msr];
}
void write_msr(u32 msr, u64 value) { sim::m().cpu.msrs[msr] = value; }

u64 read_xcr(u32 index)
{
    sim::m().cpu.xcr_reads++;
    // Neither check ends the case: the failure is recorded and the guest still gets xcr0.
    if (index != 0)
        ADD_FAILURE() << "XGETBV of XCR" << index << " is not modelled";
    if ((sim::m().cpu.cr4 & (1u << 18)) == 0)
        ADD_FAILURE() << "XGETBV with CR4.OSXSAVE clear raises #UD";
    return sim::m().cpu.xcr0;
}

u64 read_cr0() { return sim::m().cpu.cr0; }
void write_cr0(u64 v) { sim::m().cpu.cr0 = v; }
u64 read_cr2() { return sim::m().cpu.cr2; }
u64 read_cr3() { return sim::m().cpu.cr3; }
void write_cr3(u64 v) { sim::m().cpu.cr3 = v; }
u64 read_cr4() { return sim::m().cpu.cr4; }
void write_cr4(u64 v) { sim::m().cpu.cr4 = v; }

void load_gdt(const descriptor_pointer& gdtr) { sim::m().cpu.gdtr = gdtr; }
void load_idt(const descriptor_pointer& idtr) { sim::m().cpu.idtr = idtr; }

u8 in8(u16 port) { return u8(sim::port_in(port, 1)); }
u16 in16(u16 port) { return u16(sim::port_in(port, 2)); }
u32 in32(u16 port) { return sim::port_in(port, 4); }
void out8(u16 port, u8 v) { sim::port_out(port, 1, v); }
void out16(u16 port, u16 v) { sim::port_out(port, 2, v); }
void out32(u16 port, u32 v) { sim::port_out(port, 4, v); }

void pause() { sim::m().cpu.pauses++; }
// Returns to the caller, unlike halt_forever, so a guest loop around it goes on.
void halt() { sim::m().cpu.halts++; }
void disable_interrupts() { sim::m().cpu.interrupts_enabled = false; }

bool rdrand64(u64& value)
{
    auto& c = sim::m().cpu;
    ++c.rdrand_attempts;
    // Scripted failures are used up first: with rdrand_failures at 2, the third attempt is the
    // first that can succeed. A failed attempt leaves value untouched.
    if (c.rdrand_failures > 0) {
        --c.rdrand_failures;
        return false;
    }
    if (!c.rdrand_ready)
        return false;
    value = c.rdrand_value;
    return true;
}

u64 rdtsc()
{
    auto& c = sim::m().cpu;
    // Each read advances the clock first: from 100 with step 10 it returns 110, then 120. A step
    // of 0 repeats the same value.
    c.tsc += c.tsc_step;
    return c.tsc;
}

u64 read_flags() { return sim::m().cpu.flags; }

void write_flags(u64 f)
{
    auto& c = sim::m().cpu;
    // Bits outside the mask keep their value, so a guest that flips a flag and reads it back can
    // find it stuck. Flags 0x2 with mask 0x200000 become 0x200002 when that bit is written, and
    // stay 0x2 with mask 0.
    c.flags = (c.flags & ~c.toggleable_flags) | (f & c.toggleable_flags);
}

fpu_probe_words fpu_probe()
{
    // FNINIT leaves status 0 and control word 0x037F; all ones stand for words that no FPU wrote.
    if (!sim::m().cpu.fpu_present)
        return {0xFFFF, 0xFFFF};
    return {0x0000, 0x037F};
}

} // namespace x86
} // namespace boot
