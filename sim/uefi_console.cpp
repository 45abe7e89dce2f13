/*
 * Keeps each OUTPUT_STRING text as its own entry and joins the entries on request, wide or
 * narrowed to bytes.
 */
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
    // 0xE9 keeps its value as one byte, while U+2502 becomes '?'.
    for (char16_t c : console())
        s += c < 0x100 ? char(c) : '?';
    return s;
}

std::optional<u64> firmware::console_service(service s, const std::vector<u64>& args)
{
    auto p = [&](int i) { return argument_bytes(args, i); };
    switch (s) {
    case OUTPUT_STRING:
        console_writes.push_back(read_text(p(1)));
        return SUCCESS;
    default:
        return std::nullopt;
    }
}

} // namespace sim::uefi
