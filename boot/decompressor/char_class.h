// Character classes of the Latin-1 codes. Only CHAR_SPACE is tested by the
// image; the full table is part of the image's data all the same.
#pragma once

#include "arch/x86/types.h"

namespace boot {

enum char_class : u8 {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_SPACE = 0x20,
    CHAR_HEX_LETTER = 0x40,
    CHAR_HARD_SPACE = 0x80,
};

constexpr u8 classify_char(unsigned c)
{
    if (c == 0x20 || c == 0xA0)
        return CHAR_SPACE | CHAR_HARD_SPACE;
    if (c >= 0x09 && c <= 0x0D)
        return CHAR_CONTROL | CHAR_SPACE;
    if (c <= 0x1F || c == 0x7F)
        return CHAR_CONTROL;
    if (c >= '0' && c <= '9')
        return CHAR_DIGIT;
    if ((c >= 'A' && c <= 'F'))
        return CHAR_UPPER | CHAR_HEX_LETTER;
    if ((c >= 'a' && c <= 'f'))
        return CHAR_LOWER | CHAR_HEX_LETTER;
    if ((c >= 'G' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return CHAR_UPPER;
    if ((c >= 'g' && c <= 'z') || (c >= 0xDF && c != 0xF7))
        return CHAR_LOWER;
    if (c >= 0x80 && c <= 0x9F)
        return 0;
    return CHAR_PUNCT; // 0x21-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7E, 0xA1-0xBF, 0xD7, 0xF7
}

struct char_class_bytes {
    u8 bytes[256];
};

constexpr char_class_bytes make_char_class_table()
{
    char_class_bytes t{};
    for (unsigned c = 0; c < 256; ++c)
        t.bytes[c] = classify_char(c);
    return t;
}

extern const char_class_bytes char_class_table;

inline bool is_space_char(char c) { return char_class_table.bytes[u8(c)] & CHAR_SPACE; }

} // namespace boot
