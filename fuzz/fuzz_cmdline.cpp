// The decompressor's command-line lookups and token routines on arbitrary
// command lines. The lookups read nothing past the terminator or the scan
// window (the line's memory ends there, flush against an inaccessible
// page), write nothing past the buffer, and agree with a word-splitting
// model; the token walk always moves on and splits as a simple model does;
// the number parsers agree with models of their definitions.
//
// Input: flags (bit 0: no terminator, the line fills its window; bits 4-7:
// the line's offset in its 16-byte unit), the value buffer's size + 8, the
// integer list's capacity, then the option up to a line feed, then the line.
#include "cmdline_model.h"
#include "fuzz_input.h"
#include "fuzz_machine.h"

#include "decompressor/cmdline.h"
#include "decompressor/string.h"

#include <vector>

namespace {

using fuzz::check;
using namespace fuzz::types;

constexpr u64 LINE_UNIT = 0x100000;

bool is_space_char(u8 c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0; }

// The line in memory and the bytes of its scan window the model sees.
std::string place_line(fuzz::machine_case& m, u64 address, const std::string& line, bool terminated,
                       const std::string& option)
{
    const u64 window = LINE_UNIT + boot::CMDLINE_SCAN_WINDOW - address;
    std::string bytes = line.substr(0, window);
    if (terminated) {
        // Behind the terminator, words a scan that ran on would find.
        bytes += '\0';
        bytes += " " + option + "=past " + option + " ";
    } else {
        while (bytes.size() < window)
            bytes += line.empty() ? std::string("x") : line + " ";
    }
    bytes.resize(std::min<u64>(bytes.size(), window));
    m.place(address, bytes, bytes.size());
    return bytes;
}

void check_value_lookup(u64 address, const std::string& window, const std::string& option, s32 size)
{
    const u64 room = size > 0 ? u64(size) : 0;
    std::vector<char> fill(room ? room : 1, '\x7F');
    fuzz::exact_copy buffer(reinterpret_cast<const u8*>(fill.data()), room);
    char* b = room ? reinterpret_cast<char*>(buffer.data()) : nullptr;
    const s32 length = boot::cmdline_scan_value(address, option.c_str(), b, size);

    const auto expected = fuzz::model::scan_value(window, option);
    check(length == (expected ? s32(expected->size()) : -1));
    if (room == 0)
        return;
    const std::string value = expected ? *expected : "";
    const u64 kept = std::min<u64>(value.size(), room - 1);
    check(std::memcmp(b, value.data(), kept) == 0 && b[kept] == 0);
}

// The lookups on the active page's line; the whole-buffer read leaves
// nothing behind the value, whatever earlier occurrences held.
void check_page_lookups(fuzz::machine_case& m, u64 address, const std::string& window, const std::string& option)
{
    check(boot::boot_cmdline_address() == 0 && boot::boot_cmdline_has_flag(option.c_str()) == -1);
    boot::boot_parameter_page& page = m.page_at(0x90000);
    page.header.cmdline_address_low = u32(address);
    check(boot::boot_cmdline_address() == address);
    check(boot::boot_cmdline_has_flag(option.c_str()) == fuzz::model::scan_flag(window, option));
    const auto expected = fuzz::model::scan_value(window, option);
    char buffer[19];
    std::memset(buffer, 0x7F, sizeof buffer);
    check(boot::boot_cmdline_read_value(option.c_str(), buffer) == (expected ? s32(expected->size()) : -1));
    const std::string value = expected ? expected->substr(0, sizeof buffer - 1) : "";
    check(std::memcmp(buffer, value.data(), value.size()) == 0);
    for (u64 i = value.size(); i < sizeof buffer; ++i)
        check(buffer[i] == 0);
}

// Models of the token routines' simple cases and the bounds of every case.
void check_split(char* text, u64 size)
{
    char* end = text + size; // the terminator
    for (char* p = boot::skip_space_chars(text); *p;) {
        check(p < end && !is_space_char(u8(*p)));
        const std::string token_before(p, std::find_if(p, end, [](char c) { return is_space_char(u8(c)); }));
        // Where the next token starts, before the split overwrites the space.
        const char* after = p + token_before.size();
        while (after < end && is_space_char(u8(*after)))
            ++after;
        char* param = nullptr;
        char* value = nullptr;
        char* next = boot::split_next_param(p, &param, &value);
        check(next > p && next <= end);
        check(param == p || (param == p + 1 && *p == '"'));
        check(value == nullptr || (value > param && value <= next));
        if (next < end)
            check(!is_space_char(u8(next[0])) && next[0] != 0);
        if (token_before.find('"') == std::string::npos) {
            // Unquoted: the token runs to the next white space and splits at
            // its first '=' after the first character.
            const u64 split = token_before.find('=', 1);
            if (split == std::string::npos) {
                check(value == nullptr && param == token_before);
            } else {
                check(value != nullptr && param == token_before.substr(0, split));
                check(value == token_before.substr(split + 1));
            }
            check(next == after);
        }
        p = next;
    }
}

bool model_list_has_word(const std::string& list, const std::string& word)
{
    if (list.empty())
        return false;
    for (u64 at = 0;; ++at) {
        if (list.compare(at, word.size(), word) == 0 &&
            (at + word.size() == list.size() || list[at + word.size()] == ','))
            return true;
        at = list.find(',', at);
        if (at == std::string::npos)
            return false;
    }
}

u64 model_size_with_suffix(const char* s, u64& consumed)
{
    fuzz::model::parsed p = fuzz::model::parse_unsigned(s, 0);
    consumed = p.end;
    // K, M, G, T, P, E in either case: powers 1024^1 .. 1024^6.
    const char* suffixes = "KkMmGgTtPpEe";
    const char* at = s[p.end] ? std::strchr(suffixes, s[p.end]) : nullptr;
    const unsigned shift = at ? unsigned(10 * ((at - suffixes) / 2 + 1)) : 0;
    if (shift)
        ++consumed;
    return p.value << shift;
}

int64_t model_parse_int64(const char* s)
{
    if (*s == '-')
        return int64_t(0 - fuzz::model::parse_unsigned(s + 1, 0).value);
    return int64_t(fuzz::model::parse_unsigned(s, 0).value);
}

// parse_int_list as defined, with the count held to what the array can
// report: capacity - 1 entries, and at most 2^31 - 1.
std::vector<s32> model_int_list(const char* s, s32 capacity, u64& consumed)
{
    std::vector<s32> ints(capacity > 0 ? capacity : 1, 0x5A5A5A5A);
    const char* start = s;
    __int128 i = 1, count;
    for (;;) {
        if (capacity != 0 && i >= capacity) {
            count = i - 1;
            break;
        }
        if (*s == 0) {
            count = i - 1;
            break;
        }
        const char* digits = *s == '-' ? s + 1 : s;
        fuzz::model::parsed p = fuzz::model::parse_unsigned(digits, 0);
        const s32 v = s32(uint32_t(*s == '-' ? 0 - p.value : p.value));
        ints[capacity != 0 ? size_t(i) : 0] = v;
        s = digits + p.end;
        if (p.end == 0) { // no digits (a bare prefix counts as digits read)
            count = i - 1;
            break;
        }
        if (*s == ',') {
            ++s;
            ++i;
            continue;
        }
        if (*s != '-') {
            count = i;
            break;
        }
        ++s;
        const int64_t last = model_parse_int64(s);
        if (last < int64_t(v)) {
            count = i - 1;
            break;
        }
        const __int128 n = __int128(last) - v;
        if (capacity != 0)
            for (__int128 k = 0; k < n && k < capacity - i; ++k)
                ints[size_t(i + k)] = s32(int64_t(v) + int64_t(k));
        i += n;
    }
    const __int128 reportable = capacity > 0 ? capacity - 1 : 0x7FFFFFFF;
    ints[0] = s32(std::min<__int128>(count, std::min<__int128>(reportable, 0x7FFFFFFF)));
    consumed = u64(s - start);
    return ints;
}

void check_numbers(const std::string& text, const std::string& option, s32 capacity)
{
    std::string z = text + '\0';
    fuzz::exact_copy copy(reinterpret_cast<const u8*>(z.data()), z.size());
    const char* s = reinterpret_cast<const char*>(copy.data());

    const char* end = nullptr;
    u64 consumed = 0;
    check(boot::parse_size_with_suffix(s, &end) == model_size_with_suffix(s, consumed));
    check(end == s + consumed);

    for (boot::u32 base : {0u, 8u, 10u, 16u}) {
        u64 got = 0x1234, want = 0x1234;
        check(boot::parse_uint64_strict(s, base, &got) == fuzz::model::parse_strict(s, base, want));
        check(got == want);
    }
    check(boot::option_list_has_word(s, option.c_str()) == model_list_has_word(text, option));

    const std::vector<s32> want = model_int_list(s, capacity, consumed);
    std::vector<s32> fill(want.size(), 0x5A5A5A5A);
    fuzz::exact_copy ints(reinterpret_cast<const u8*>(fill.data()), fill.size() * sizeof(s32));
    s32* got = reinterpret_cast<s32*>(ints.data());
    check(boot::parse_int_list(s, capacity, got) == s + consumed);
    check(std::memcmp(got, want.data(), fill.size() * sizeof(s32)) == 0);
}

int one_input(const u8* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const u8 flags = in.take<u8>();
    const s32 buffer_size = s32(in.take<u8>()) - 8;
    const s32 capacity = s32(in.take<u8>() % 12);
    std::string rest = in.rest();
    const u64 newline = rest.find('\n');
    std::string option = newline == std::string::npos ? "" : rest.substr(0, newline);
    const std::string line = newline == std::string::npos ? rest : rest.substr(newline + 1);
    option = option.substr(0, option.find('\0'));

    {
        fuzz::machine_case m;
        const u64 address = LINE_UNIT + (flags >> 4);
        const std::string window = place_line(m, address, line, !(flags & 1), option);
        check_value_lookup(address, window, option, buffer_size);
        check(boot::cmdline_scan_flag(address, option.c_str()) == fuzz::model::scan_flag(window, option));
        check(boot::cmdline_scan_value(0, option.c_str(), nullptr, 0) == -1);
        check(boot::cmdline_scan_flag(0, option.c_str()) == -1);
        // The page's lookups are the same scans: on the short lines only,
        // whose runs are cheap.
        if (!(flags & 1))
            check_page_lookups(m, address, window, option);
    }

    const std::string text = line.substr(0, line.find('\0'));
    check_numbers(text, option, capacity);
    std::string z = text + '\0';
    fuzz::exact_copy copy(reinterpret_cast<const u8*>(z.data()), z.size());
    check_split(reinterpret_cast<char*>(copy.data()), text.size());
    // Each value of the walk through the parsers as well.
    fuzz::model::for_each_word(text, [&](const fuzz::model::word& w) {
        const u64 eq = w.text.find('=');
        if (eq != std::string::npos)
            check_numbers(std::string(w.text.substr(eq + 1)), option, capacity);
        return true;
    });
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) { return one_input(data, size); }
