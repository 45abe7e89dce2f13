// x86_decode_hex: decodes one instruction per input line and prints its
// length, or "error <code>" (-61: the bytes end too early, -22: invalid
// encoding), or "bad hex" for a line that is not a hexadecimal byte string.
//
//   x86_decode_hex [--64 | --32] < lines
//
// Lines hold bytes as hex pairs, with or without spaces; empty lines and
// lines starting with '#' are echoed as they are.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "guest/insn_decoder.h"
#include "hex_bytes.h"

int main(int argc, char** argv)
{
    int mode = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--32") == 0) {
            mode = 0;
        } else if (std::strcmp(argv[i], "--64") == 0) {
            mode = 1;
        } else {
            std::cerr << "usage: x86_decode_hex [--64 | --32] < lines\n";
            return 2;
        }
    }
    boot::attr_tables_install();
    std::string line;
    std::vector<std::uint8_t> bytes;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#') {
            std::cout << line << "\n";
            continue;
        }
        if (!test_hex::parse_into(line, &bytes)) {
            std::cout << "bad hex\n";
            continue;
        }
        boot::x86_decode_state s;
        const int r = boot::decoder_decode_instruction(&s, bytes.data(), static_cast<int>(bytes.size()), mode);
        if (r == 0)
            std::cout << unsigned(s.total_length) << "\n";
        else
            std::cout << "error " << r << "\n";
    }
    return 0;
}
