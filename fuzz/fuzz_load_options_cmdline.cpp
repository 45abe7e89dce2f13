// The command line from arbitrary load options in either firmware width:
// nothing is read past the options, the line always comes back within 2047
// bytes with the size that was allocated, and it equals (or, when cut, is a
// prefix ending before an unquoted space of) a reference conversion written
// here from UTF-16's own rules.
#include "fuzz_load_options.h"

#include <cstring>
#include <string>

#include "arch/x86/physmem.h"

namespace {

void put_utf8(std::string& out, fuzz::u32 cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The text up to a zero unit or a line feed; unpaired surrogates become
// U+FFFD, except a high surrogate that is the last unit, which ends it.
// cut_points gets the UTF-8 length before every space outside quotes.
std::string reference(const fuzz::u8* bytes, size_t units, std::vector<size_t>& cut_points)
{
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < units; i++) {
        fuzz::u32 c = bytes[2 * i] | fuzz::u32(bytes[2 * i + 1]) << 8;
        if (c == 0 || c == '\n')
            break;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units)
                break;
            fuzz::u32 d = bytes[2 * i + 2] | fuzz::u32(bytes[2 * i + 3]) << 8;
            if (d >= 0xDC00 && d <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                i++;
                continue;
            }
            c = 0xFFFD;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || (c >= 0x09 && c <= 0x0D))) {
            cut_points.push_back(out.size());
        }
        put_utf8(out, c);
    }
    return out;
}

int one_input(const fuzz::u8* data, size_t size)
{
    fuzz::load_options_case c(data, size);

    // The text the line is made from: the options, or a record's optional data.
    fuzz::u64 text = c.image.options;
    fuzz::u32 length = c.image.options_size;
    if (!text)
        length = 0;
    boot::unwrap_load_option(&text, &length);
    std::vector<size_t> cuts;
    std::string expected =
        reference(length ? static_cast<const fuzz::u8*>(boot::phys::map(text, length)) : nullptr, length / 2, cuts);

    boot::s32 allocated = -1;
    char* line = boot::load_options_to_cmdline(c.image.record, &allocated);
    fuzz::check(line != nullptr);
    size_t n = std::strlen(line);
    fuzz::check(allocated >= 1 && allocated <= 2048);
    fuzz::check(n + 1 == size_t(allocated));
    if (expected.size() <= 2047) {
        fuzz::check(line == expected);
        return 0;
    }
    size_t cut = 0;
    for (size_t p : cuts)
        if (p <= 2047)
            cut = p;
    fuzz::check(n == cut);
    fuzz::check(expected.compare(0, n, line) == 0);
    return 0;
}

} // namespace

EFI_FUZZ_ENTRY(one_input)
