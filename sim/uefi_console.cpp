#include "sim/uefi_records.h"

#include <cstring>

namespace sim::uefi {

std::u16string firmware::console() const
{
    std::u16string all;
    for (auto& w : console_writes)
        all += w;
    return all;
}

std::string firmware::console_narrow() const
{
    std::string s;
    for (char16_t c : console())
        s += c < 0x100 ? char(c) : '?';
    return s;
}

std::optional<u64> firmware::console_service(service s, const std::vector<u64>& args)
{
    auto p = [&](int i) { return argument_bytes(args, i); };
    switch (s) {
    case OUTPUT_STRING: {
        std::u16string text;
        for (const u8* q = p(1);; q += 2) {
            char16_t c;
            std::memcpy(&c, q, 2);
            if (!c)
                break;
            text += c;
        }
        console_writes.push_back(text);
        return SUCCESS;
    }
    default:
        return std::nullopt;
    }
}

} // namespace sim::uefi
