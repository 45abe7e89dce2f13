// The setup program's command-line lookups and string, number and copy
// routines, built for the host. The lookups read nothing past the
// terminator or the end of the line's segment and agree with the same
// word-splitting model as the decompressor's; the string routines agree
// with the C library, the number parser with a model of its definition
// (and with strtoull where the two conventions meet); the copies with
// memcpy and memset, the far copies with plain copies that wrap at 64 KiB.
//
// Input: the line's linear address (u32, below 1 MiB), flags (bit 0: no
// terminator, the line fills its segment; bit 1: the page names an address
// at or above 1 MiB), the value buffer's size + 8, the copy lengths (two
// u16), the far segment and offset (two u16), then the option up to a line
// feed, then the line.
#include "cmdline_model.h"
#include "fuzz_input.h"
#include "fuzz_support.h"

#include "setup/rm_machine.h"
#include "setup/rm_page.h"
#include "setup/rm_string.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace boot {
boot_parameter_page rm_page;
}

namespace {

using namespace fuzz::types;
using fuzz::check;

// Everything segment:offset reaches: 0xFFFF:0xFFFF is the last byte, which
// sits right before an inaccessible page.
constexpr u32 REACHABLE = 0xFFFF0 + 0x10000;
u8* memory;

void map_memory()
{
    const u64 page = u64(sysconf(_SC_PAGESIZE));
    const u64 body = (REACHABLE + page - 1) / page * page;
    void* m = mmap(nullptr, body + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(m != MAP_FAILED);
    mprotect(static_cast<u8*>(m) + body, page, PROT_NONE);
    memory = static_cast<u8*>(m) + body - REACHABLE;
}

u32 linear(u16 segment, u16 offset) { return u32(segment) * 16 + offset; }

} // namespace

namespace boot {
u8 rm_seg_read8(u16 s, u16 o) { return memory[linear(s, o)]; }
void rm_seg_write8(u16 s, u16 o, u8 v) { memory[linear(s, o)] = v; }
} // namespace boot

namespace {

// The line at address, its segment's remaining bytes as the model sees them;
// behind the terminator and behind the segment's end, words a scan that ran
// on would find.
std::string place_line(u32 address, const std::string& line, bool terminated, const std::string& option)
{
    const u32 window = (address & ~0xFu) + 0x10000 - address;
    std::string bytes = line.substr(0, window);
    const std::string trap = " " + option + "=past " + option + " ";
    if (terminated) {
        bytes += '\0' + trap;
    } else {
        while (bytes.size() < window)
            bytes += line.empty() ? std::string("x") : line + " ";
        // The segment ends inside a value of the option: one byte read past
        // the end (a 16-bit offset wraps to the segment's start) would
        // lengthen it.
        const std::string last = " " + option + "=value";
        if (window > line.size() + last.size())
            bytes.replace(window - last.size(), last.size(), last);
    }
    bytes.resize(std::min<u64>(bytes.size(), window));
    std::memset(memory + (address & ~0xFu), 'w', address & 0xF);
    std::string behind = bytes.size() == window ? trap : "";
    behind.resize(std::min<u64>(behind.size(), REACHABLE - address - bytes.size()));
    std::memcpy(memory + address, bytes.data(), bytes.size());
    std::memcpy(memory + address + bytes.size(), behind.data(), behind.size());
    return bytes;
}

void check_lookups(u32 address, const std::string& window, const std::string& option, int size, bool high_page)
{
    const u64 room = size > 0 ? u64(size) : 0;
    std::vector<char> fill(room ? room : 1, '\x7F');
    fuzz::exact_copy buffer(reinterpret_cast<const u8*>(fill.data()), room);
    char* b = room ? reinterpret_cast<char*>(buffer.data()) : nullptr;
    const auto expected = fuzz::model::scan_value(window, option);
    const int want = expected ? int(expected->size()) : -1;
    check(boot::rm_cmdline_scan_value(address, option.c_str(), b, size) == want);
    if (room) {
        const std::string value = expected ? *expected : "";
        const u64 kept = std::min<u64>(value.size(), room - 1);
        check(std::memcmp(b, value.data(), kept) == 0 && b[kept] == 0);
    }
    // A name holding a space matches bytes across words as its definition
    // says; the model knows only names without one.
    const bool plain_name = std::none_of(option.begin(), option.end(), [](char c) { return u8(c) <= 0x20; });
    const int position = boot::rm_cmdline_scan_flag(address, option.c_str());
    check(position >= 0 && u64(position) <= window.size());
    if (plain_name)
        check(position == fuzz::model::scan_flag(window, option));

    boot::rm_page.header.cmdline_address_low = high_page ? boot::RM_CMDLINE_LIMIT + address : address;
    check(boot::rm_cmdline_value(option.c_str(), b, size) == (high_page ? -1 : want));
    check(boot::rm_cmdline_flag(option.c_str()) == (high_page || position != 0));
    check(boot::rm_cmdline_scan_value(0, option.c_str(), nullptr, 0) == -1);
    check(boot::rm_cmdline_scan_flag(0, option.c_str()) == -1);
}

int sign(int v) { return (v > 0) - (v < 0); }

void check_strings(const std::string& a_text, const std::string& b_text, u16 n)
{
    fuzz::exact_copy ca(reinterpret_cast<const u8*>(a_text.c_str()), a_text.size() + 1);
    fuzz::exact_copy cb(reinterpret_cast<const u8*>(b_text.c_str()), b_text.size() + 1);
    const char* a = reinterpret_cast<const char*>(ca.data());
    const char* b = reinterpret_cast<const char*>(cb.data());

    // The difference itself, of the first differing bytes as unsigned values.
    const size_t at = std::mismatch(a, a + a_text.size() + 1, b, b + b_text.size() + 1).first - a;
    const int difference = at > std::min(a_text.size(), b_text.size()) ? 0 : int(u8(a[at])) - int(u8(b[at]));
    check(boot::rm_string_compare(a, b) == difference);
    check(sign(boot::rm_string_compare(a, b)) == sign(std::strcmp(a, b)));
    check(boot::rm_string_compare_n(a, b, n) == sign(std::strncmp(a, b, n)));
    check(boot::rm_string_length(a) == std::strlen(a));
    check(boot::rm_string_length_n(a, n) == strnlen(a, n));
    for (int c = -128; c < 128; ++c)
        check(boot::rm_is_hex_digit(char(c)) == (c >= 0 && std::isxdigit(c)));

    for (u32 base : {0u, 8u, 10u, 16u}) {
        const char* end = nullptr;
        const u64 v = boot::rm_parse_uint64(a, &end, base);
        const fuzz::model::parsed p = fuzz::model::parse_unsigned(a, base);
        check(v == p.value && end == a + p.end);
        check(boot::rm_parse_uint64(a, nullptr, base) == v);
        // The C library agrees on numbers that start with a digit and fit,
        // except that it keeps a "0x" with no hexadecimal digit behind it.
        const bool bare_prefix = base == 16 && a[0] == '0' && (a[1] | 0x20) == 'x' &&
                                 fuzz::model::digit_value(a[2]) >= 16;
        const bool plain = std::isdigit(u8(a[0])) && !p.overflow && !bare_prefix;
        if (plain) {
            char* c_end = nullptr;
            errno = 0;
            const unsigned long long c = std::strtoull(a, &c_end, int(base));
            check(errno == 0 && c == v && c_end == end);
        }
    }
}

void check_copies(const std::string& data, u16 count, u16 segment, u16 offset)
{
    count = u16(std::min<u64>(count, data.size()));
    fuzz::exact_copy source(reinterpret_cast<const u8*>(data.data()), count);
    std::vector<u8> junk(count, 0xA5);
    fuzz::exact_copy target(junk.data(), count);
    boot::rm_mem_copy(target.data(), source.data(), count);
    check(count == 0 || std::memcmp(target.data(), data.data(), count) == 0);
    const u8 value = count ? u8(data[0]) : 0;
    boot::rm_mem_fill(target.data(), value, count);
    std::vector<u8> filled(count, value);
    check(count == 0 || std::memcmp(target.data(), filled.data(), count) == 0);

    // Far copies wrap at the segment's 64 KiB.
    boot::rm_far_write(segment, offset, source.data(), count);
    for (u32 i = 0; i < count; ++i)
        check(memory[linear(segment, u16(offset + i))] == u8(data[i]));
    boot::rm_far_read(target.data(), segment, offset, count);
    for (u32 i = 0; i < count; ++i)
        check(target.data()[i] == memory[linear(segment, u16(offset + i))]);
    for (u32 i = 0; i < count; ++i)
        memory[linear(segment, u16(offset + i))] = 0;
}

int one_input(const u8* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const u32 address = in.take<u32>() % boot::RM_CMDLINE_LIMIT;
    const u8 flags = in.take<u8>();
    const int buffer_size = int(in.take<u8>()) - 8;
    const u16 compare_n = in.take<u16>();
    const u16 copy_count = in.take<u16>();
    const u16 segment = in.take<u16>();
    const u16 offset = in.take<u16>();
    std::string rest = in.rest();
    const u64 newline = rest.find('\n');
    std::string option = newline == std::string::npos ? "" : rest.substr(0, newline);
    const std::string line = newline == std::string::npos ? rest : rest.substr(newline + 1);
    option = option.substr(0, option.find('\0'));

    if (address != 0) {
        const std::string window = place_line(address, line, !(flags & 1), option);
        check_lookups(address, window, option, buffer_size, flags & 2);
        std::memset(memory + (address & ~0xFu), 0, std::min<u64>(REACHABLE - (address & ~0xFu), window.size() + 80));
    }
    const std::string text = line.substr(0, line.find('\0'));
    check_strings(text, option, compare_n);
    check_strings(option, text, compare_n);
    check_copies(line, copy_count, segment, offset);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    map_memory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) { return one_input(data, size); }
