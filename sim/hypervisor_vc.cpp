/*
 * Answers the guest's timestamp and port I/O exits and tampers with the answers as the case asks.
 * install_vc_exits registers the handlers on hv(); they share one state for the counter, the
 * garbage and the log of I/O exits. Port accesses go through the in and out functions of
 * boot::x86, so they reach the simulated devices and the port trace. After an answer the CPUID
 * hook runs first and tamper second.
 */
#include "hypervisor_vc.h"

#include <cstring>

namespace sim {
namespace {

using namespace ghcb_layout;

constexpr u64 EXIT_RDTSC = 0x6E;
constexpr u64 EXIT_IOIO = 0x7B;
constexpr u64 EXIT_RDTSCP = 0x87;

// IOIO exit information, the published format.
constexpr u64 IOIO_IN = 1u << 0;
constexpr u64 IOIO_STRING = 1u << 2;
constexpr u64 IOIO_DATA_8 = 1u << 4;
constexpr u64 IOIO_DATA_16 = 1u << 5;

vc_exits state;

int io_width(u64 info)
{
    if (info & IOIO_DATA_8)
        return 1;
    if (info & IOIO_DATA_16)
        return 2;
    return 4;
}

// The port is bits 31:16: 0x03F80010 is port 0x3F8, and its bit 4 makes io_width return 1.
u16 io_port(u64 info) { return u16(info >> 16); }

void answer_register(full_exit& e, u64 offset, u64 value)
{
    e.output(offset, value | state.garbage_upper_half << 32);
}

// After each answer is complete (its valid bits written), before the guest
// resumes.
void tamper(full_exit& e)
{
    for (u64 offset : state.drop_valid)
        e.set_valid(offset, false);
    // Replaces whatever status the handler set; an empty optional leaves the handler's own words.
    if (state.status) {
        e.status_info_1 = state.status->first;
        e.status_info_2 = state.status->second;
    }
}

exit_handler timestamp_exit(bool with_aux)
{
    // No contents are declared, so the leak check admits only the three SW fields. The counter
    // stands still between exits unless the case changes it.
    exit_handler h;
    h.answer = [with_aux](full_exit& e) {
        answer_register(e, RAX, u32(state.tsc));
        answer_register(e, RDX, u32(state.tsc >> 32));
        if (with_aux)
            answer_register(e, RCX, state.tsc_aux);
    };
    return h;
}

u32 port_read(u16 port, int width)
{
    switch (width) {
    case 1: return boot::x86::in8(port);
    case 2: return boot::x86::in16(port);
    default: return boot::x86::in32(port);
    }
}

void port_write(u16 port, int width, u32 value)
{
    switch (width) {
    case 1: boot::x86::out8(port, u8(value)); break;
    case 2: boot::x86::out16(port, u16(value)); break;
    default: boot::x86::out32(port, value); break;
    }
}

exit_handler ioio_exit()
{
    exit_handler h;
    h.contents = [](const full_exit& e) {
        u64 info = e.exit_info_1;
        if (!(info & IOIO_STRING))
            return exit_contents({RAX});
        // Only OUTS brings data in the buffer: 3 elements of 2 bytes must show 6 bytes, while INS
        // must send none.
        u64 sent = (info & IOIO_IN) ? 0 : e.exit_info_2 * u64(io_width(info));
        return exit_contents({SW_SCRATCH}, sent);
    };
    h.answer = [](full_exit& e) {
        u64 info = e.exit_info_1;
        int width = io_width(info);
        u16 port = io_port(info);
        vc_exits::io_exit record{info, e.exit_info_2, 0, {}};
        if (!(info & IOIO_STRING)) {
            record.rax = e.input(RAX);
            if (info & IOIO_IN) {
                u64 value = port_read(port, width);
                if (state.garbage_above_data)
                    value |= 0xA5A5A500u & ~((1ull << (8 * width)) - 1);
                answer_register(e, RAX, value);
            } else {
                port_write(port, width, u32(e.input(RAX)));
            }
        } else {
            u64 count = e.exit_info_2;
            // SW_SCRATCH must name this page's own shared buffer, whose 0x7F0 bytes hold 508
            // four-byte elements. A failure returns before any port is touched or the exit is
            // logged.
            if (count * u64(width) > SHARED_BUFFER_SIZE || e.input(SW_SCRATCH) != e.gpa + SHARED_BUFFER) {
                ADD_FAILURE() << "string I/O beyond the shared buffer";
                return;
            }
            u8* buffer = e.shared_buffer();
            for (u64 i = 0; i < count; ++i) {
                u8* element = buffer + i * u64(width);
                if (info & IOIO_IN) {
                    u32 v = port_read(port, width);
                    std::memcpy(element, &v, size_t(width));
                } else {
                    // Zeroed first, since the copy fills only the low width bytes.
                    u32 v = 0;
                    std::memcpy(&v, element, size_t(width));
                    port_write(port, width, v);
                }
            }
            if (!(info & IOIO_IN))
                record.sent.assign(buffer, buffer + count * u64(width));
        }
        state.io.push_back(record);
    };
    return h;
}

} // namespace

vc_exits& vc() { return state; }

void install_vc_exits()
{
    state = vc_exits{};
    serve_cpuid_exits();
    hv().on_exit(EXIT_RDTSC, timestamp_exit(false));
    hv().on_exit(EXIT_RDTSCP, timestamp_exit(true));
    hv().on_exit(EXIT_IOIO, ioio_exit());
    // serve_cpuid_exits must have run by now: its hook is captured by value here, and a later call
    // would replace this one.
    hv().after_exit = [cpuid_after = hv().after_exit](full_exit& e) {
        if (cpuid_after)
            cpuid_after(e);
        tamper(e);
    };
}

} // namespace sim
