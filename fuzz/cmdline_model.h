// Reference models of the command-line lookups and the number parsers,
// written from their definitions for the fuzz targets to compare with: a
// text is split into words by bytes <= 0x20; it ends at its first zero
// byte or at the end of its scan window, and a word cut by the window's
// end is no whole word.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz::model {

struct word {
    size_t start; // offset in the text
    std::string_view text;
    bool whole; // ended by a separator or the terminator, not by the window
};

// Calls visit(word) for the words of window[0..] up to its first zero byte
// or its end; visit returns false to stop.
template <class Visit> void for_each_word(std::string_view window, Visit visit)
{
    size_t i = 0;
    for (;;) {
        while (i < window.size() && window[i] != 0 && uint8_t(window[i]) <= 0x20)
            ++i;
        if (i == window.size() || window[i] == 0)
            return;
        const size_t start = i;
        while (i < window.size() && uint8_t(window[i]) > 0x20)
            ++i;
        if (!visit(word{start, window.substr(start, i - start), i < window.size()}))
            return;
    }
}

// The value of the last option=value word, or none.
inline std::optional<std::string> scan_value(std::string_view window, const std::string& option)
{
    std::optional<std::string_view> value;
    const std::string prefix = option + "=";
    for_each_word(window, [&](const word& w) {
        if (w.text.substr(0, prefix.size()) == prefix)
            value = w.text.substr(prefix.size());
        return true;
    });
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// 1-based position of the first whole word equal to option; 0 when absent.
inline int32_t scan_flag(std::string_view window, const std::string& option)
{
    int32_t position = 0;
    for_each_word(window, [&](const word& w) {
        if (!option.empty() && w.whole && w.text == option)
            position = int32_t(w.start + 1);
        return position == 0;
    });
    return position;
}

// 0-9, then a-f in either case; 99 for any other character.
inline int digit_value(char c)
{
    const char* digits = "0123456789abcdef";
    const char lower = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    const char* at = lower ? std::strchr(digits, lower) : nullptr;
    return at ? int(at - digits) : 99;
}

// Base detection of the unsigned parser: where the digits start, and the base.
inline size_t detect_base(const char* s, uint32_t& base)
{
    const bool prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        if (prefix && digit_value(s[2]) < 16) {
            base = 16;
            return 2;
        }
        base = s[0] == '0' ? 8 : 10;
        return 0;
    }
    return base == 16 && prefix ? 2 : 0;
}

struct parsed {
    uint64_t value;
    size_t end;          // characters consumed
    size_t digits;
    bool overflow;       // the exact value does not fit in 64 bits
};

inline parsed parse_unsigned(const char* s, uint32_t base)
{
    parsed p{0, detect_base(s, base), 0, false};
    unsigned __int128 exact = 0;
    for (int d; (d = digit_value(s[p.end])) < int(base); ++p.end, ++p.digits) {
        p.value = p.value * base + uint64_t(d);
        exact = exact * base + unsigned(d);
        if (exact > ~uint64_t(0)) {
            p.overflow = true;
            exact = uint64_t(exact); // keeps the test bounded; only the flag matters now
        }
    }
    return p;
}

// The strict parser's result: 0 with the value, -22 or -34.
inline int32_t parse_strict(const char* s, uint32_t base, uint64_t& out)
{
    if (*s == '+')
        ++s;
    parsed p = parse_unsigned(s, base);
    if (p.overflow)
        return -34;
    if (p.digits == 0)
        return -22;
    size_t end = p.end;
    if (s[end] == '\n')
        ++end;
    if (s[end] != 0)
        return -22;
    out = p.value;
    return 0;
}

} // namespace fuzz::model
