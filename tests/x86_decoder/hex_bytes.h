// Hexadecimal byte strings ("66 0F 10 C1", or "660f10c1") for the tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace test_hex {

// Returns false on a character that is neither a hex digit nor a space, or
// on an odd number of digits.
inline bool parse_into(const std::string& text, std::vector<std::uint8_t>* out)
{
    out->clear();
    int half = -1;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return false;
        const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
        if (half < 0) {
            half = v;
        } else {
            out->push_back(static_cast<std::uint8_t>(half << 4 | v));
            half = -1;
        }
    }
    return half < 0;
}

inline std::vector<std::uint8_t> parse(const std::string& text)
{
    std::vector<std::uint8_t> out;
    parse_into(text, &out);
    return out;
}

} // namespace test_hex
