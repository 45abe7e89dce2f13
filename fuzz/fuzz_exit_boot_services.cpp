// The exit from boot services against a firmware whose memory maps and
// answers come from the input, in either width. Either the exit is refused
// (a failure status before any ExitBootServices call, or a halt after one)
// and from the first ExitBootServices call on nothing but GetMemoryMap and
// ExitBootServices was called; or the boot services are gone and the page
// holds a table whose every entry starts where a descriptor inside the
// filled map starts, that map (count × size) lies within the buffer the
// firmware was given, and the conversion read nothing of the record outside
// those descriptors.
//
// Input: byte 0 bit 0 chooses 32-bit firmware. Then one 16-byte answer per
// GetMemoryMap call (the last one repeats), one byte per ExitBootServices
// call, and the rest are the firmware's descriptor bytes, written into
// every buffer it fills.
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "arch/x86/physmem.h"
#include "efi/memory_services.h"
#include "fuzz_test_stack.h"
#include "sim/machine.h"
#include "support/efi_fixture.h"

namespace {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;
namespace su = sim::uefi;

constexpr int MAP_CALLS = 4;  // sizing, the record's sizing, its fill, the refresh
constexpr int EXIT_CALLS = 2; // the first and the retry
constexpr size_t ANSWER_BYTES = 16;
constexpr size_t HEADER_BYTES = 1 + MAP_CALLS * ANSWER_BYTES + EXIT_CALLS;

const su::guid MEMORY_MAP_GUID = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                  0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};

// One GetMemoryMap answer. control bits 0-1: status (0 what the sizes say,
// 1 success, 2 buffer too small, 3 device error); bits 2-3: map size (0 the
// descriptor bytes, 1 map_size, 2 the buffer's size + its low 16 bits,
// 3 its low 16 bits); bit 4: a map key the firmware will refuse. The
// descriptor size is descriptor_size << shift (shift mod 64).
struct answer {
    u8 control, shift;
    u16 version;
    u32 descriptor_size;
    u64 map_size;
};
static_assert(sizeof(answer) == ANSWER_BYTES);

template <class T> T load(const u8* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct input {
    bool wide;
    answer answers[MAP_CALLS];
    u8 exits[EXIT_CALLS];
    std::vector<u8> descriptors;

    input(const u8* data, size_t size)
    {
        std::vector<u8> header(data, data + (size < HEADER_BYTES ? size : HEADER_BYTES));
        header.resize(HEADER_BYTES);
        wide = !(header[0] & 1);
        for (int i = 0; i < MAP_CALLS; i++)
            std::memcpy(&answers[i], &header[1 + i * ANSWER_BYTES], ANSWER_BYTES);
        for (int i = 0; i < EXIT_CALLS; i++)
            exits[i] = header[1 + MAP_CALLS * ANSWER_BYTES + i];
        if (size > HEADER_BYTES)
            descriptors.assign(data + HEADER_BYTES, data + size);
    }
};

// The last fill as the stub received it (UINTNs cut to the firmware's width).
struct fill {
    bool seen = false;
    const u8* buffer = nullptr;
    u64 buffer_size = 0, map_size = 0, descriptor_size = 0;
};

struct range {
    u64 address, length;
    u32 type;
};

// Every entry handed to the kernel, at the page's and the type-1 records'
// literal offsets.
std::vector<range> handed_over(const boot::boot_parameter_page& page)
{
    std::vector<range> out;
    const u8* raw = reinterpret_cast<const u8*>(&page);
    for (u32 i = 0; i < raw[0x1E8]; i++) {
        const u8* e = raw + 0x2D0 + 20 * i;
        out.push_back({load<u64>(e), load<u64>(e + 8), load<u32>(e + 16)});
    }
    for (u64 next = load<u64>(raw + 0x250); next; next = boot::phys::read<u64>(next)) {
        u32 type = boot::phys::read<u32>(next + 8), length = boot::phys::read<u32>(next + 12);
        if (type == 1)
            for (u32 i = 0; i < length / 20; i++) {
                u64 e = next + 16 + 20 * i;
                out.push_back({boot::phys::read<u64>(e), boot::phys::read<u64>(e + 8), boot::phys::read<u32>(e + 16)});
            }
    }
    return out;
}

struct run_case {
    efi_test::firmware_env env;
    su::firmware& fw = env.fw;
    const input& in;
    fill last;
    std::vector<std::pair<u64, u64>> after_exit; // physical accesses once the firmware is gone
    boot::boot_parameter_page page{};
    boot::exit_priv priv{};
    boot::efi_status status = 0;
    bool halted = false;

    explicit run_case(const input& i) : env(i.wide ? su::width::w64 : su::width::w32), in(i)
    {
        fw.report_allocations = false;
        fw.answer_memory_map = [this](u8* buffer, u64 have, su::map_answer& a) { answer_map(buffer, have, a); };
        for (int n = 0; n < EXIT_CALLS; n++) {
            u8 e = in.exits[n] % 4;
            if (e == 1)
                fw.fail_call(su::EXIT_BOOT_SERVICES, n + 1, su::INVALID_PARAMETER);
            else if (e == 2)
                fw.fail_call(su::EXIT_BOOT_SERVICES, n + 1, su::ERR | 7);
        }
        sim::set_physical_access_hook([this](u64 address, u64 length) {
            if (fw.boot_services_exited)
                after_exit.push_back({address, length});
        });
    }
    ~run_case() { sim::set_physical_access_hook(nullptr); }

    u64 uintn(u64 v) const { return in.wide ? v : u32(v); }

    void answer_map(u8* buffer, u64 have, su::map_answer& a)
    {
        int call = fw.count(su::GET_MEMORY_MAP);
        const answer& x = in.answers[(call < MAP_CALLS ? call : MAP_CALLS) - 1];
        u64 size = in.descriptors.size();
        switch ((x.control >> 2) & 3) {
        case 1: size = x.map_size; break;
        case 2: size = have + (x.map_size & 0xFFFF); break;
        case 3: size = x.map_size & 0xFFFF; break;
        }
        switch (x.control & 3) {
        case 0: a.status = buffer && have >= size ? su::SUCCESS : su::BUFFER_TOO_SMALL; break;
        case 1: a.status = su::SUCCESS; break;
        case 2: a.status = su::BUFFER_TOO_SMALL; break;
        case 3: a.status = su::ERR | 7; break;
        }
        a.map_size = size;
        a.descriptor_size = u64(x.descriptor_size) << (x.shift & 63);
        a.descriptor_version = x.version;
        a.map_key = fw.map_key + ((x.control >> 4) & 1);
        if (!buffer || a.status != su::SUCCESS)
            return;
        u64 n = have < in.descriptors.size() ? have : in.descriptors.size();
        if (n)
            std::memcpy(buffer, in.descriptors.data(), n);
        last = {true, buffer, have, uintn(a.map_size), uintn(a.descriptor_size)};
    }

    void run()
    {
        sim::map_host_object(&page, sizeof page);
        priv.page = boot::phys::address_of(&page);
        priv.firmware_info = boot::phys::address_of(&page.firmware);
        halted = sim::run_until_halt([&] { status = boot::exit_boot(&page, fw.image_handle(), &priv); });
        sim::set_physical_access_hook(nullptr); // the checks' own reads are not the stub's
    }
};

void check_calls_after_the_first_exit(const su::firmware& fw)
{
    bool exit_called = false;
    for (auto& c : fw.log) {
        if (exit_called)
            fuzz::check(c.which == su::GET_MEMORY_MAP || c.which == su::EXIT_BOOT_SERVICES);
        exit_called |= c.which == su::EXIT_BOOT_SERVICES;
    }
}

void check_converted_table(run_case& r)
{
    const fill& f = r.last;
    fuzz::check(f.seen && f.descriptor_size != 0);
    u64 count = f.map_size / f.descriptor_size;
    fuzz::check(count * f.descriptor_size <= f.buffer_size);

    // The record handed to the kernel is the one the firmware filled.
    u64 record = r.fw.config_table(MEMORY_MAP_GUID);
    fuzz::check(record != 0);
    u64 descriptors = record + 0x28;
    fuzz::check(sim::host(descriptors, 1) == f.buffer);
    const u8* raw = reinterpret_cast<const u8*>(&r.page);
    fuzz::check((u64(load<u32>(raw + 0x1C0 + 28)) << 32 | load<u32>(raw + 0x1C0 + 16)) == descriptors);

    // Nothing of the record outside the filled descriptors was read.
    const su::allocation* pool = nullptr;
    for (auto& a : r.fw.allocations)
        if (a.start <= record && record < a.start + a.pages * 4096)
            pool = &a;
    fuzz::check(pool != nullptr);
    u64 pool_end = pool->start + pool->pages * 4096;
    for (auto [address, length] : r.after_exit)
        if (address < pool_end && pool->start < address + length)
            fuzz::check(address >= descriptors && address + length <= descriptors + count * f.descriptor_size);

    // Every entry starts where a filled descriptor starts.
    for (const range& e : handed_over(r.page)) {
        bool found = false;
        for (u64 i = 0; i < count && !found; i++)
            found = load<u64>(f.buffer + i * f.descriptor_size + 8) == e.address;
        fuzz::check(found);
    }
}

int one_input(const u8* data, size_t size)
{
    input in(data, size);
    run_case r(in);
    r.run();
    fuzz::check(!testing::UnitTest::GetInstance()->Failed());
    check_calls_after_the_first_exit(r.fw);
    int exits = r.fw.count(su::EXIT_BOOT_SERVICES);
    if (r.halted) {
        // Only once ExitBootServices has been called; after a successful
        // one, only when the map outgrew the page and the extension.
        fuzz::check(exits >= 1);
        if (r.fw.boot_services_exited)
            fuzz::check(r.last.descriptor_size && r.last.map_size / r.last.descriptor_size > 128);
        return 0;
    }
    if (boot::efi_failed(r.status)) {
        fuzz::check(exits == 0);
        return 0;
    }
    fuzz::check(r.fw.boot_services_exited);
    check_converted_table(r);
    return 0;
}

} // namespace

EFI_FUZZ_ENTRY(one_input)
