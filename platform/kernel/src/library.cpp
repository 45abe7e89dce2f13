// Checksum, randomness, text and parameter services.
#include "internal.h"
#include "kernel/net.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "olvek/bitrev.h"
#include "olvek/crc32.h"
#include "olvek/errno.h"
#include "olvek/module.h"
#include "olvek/random.h"
#include "olvek/string.h"

namespace {

// Remainders of all byte values for the reflected CRC-32 polynomial, so that crc32_le can take
// eight bits per step. For entry 128, seven shifts bring the bit down to 1 and the eighth yields
// 0xEDB88320.
constexpr std::array<u32, 256> make_crc_table()
{
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto crc_table = make_crc_table();

// Entry i is i with its bits in reverse order: 6, binary 00000110, becomes 0x60, binary 01100000.
constexpr std::array<u8, 256> make_rev_table()
{
    std::array<u8, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        u8 r = 0;
        for (int b = 0; b < 8; ++b)
            r |= ((i >> b) & 1) << (7 - b);
        t[i] = r;
    }
    return t;
}

constexpr auto rev_table = make_rev_table();

// Guards both the scripted bytes and the generator.
std::mutex random_lock;
std::deque<u8> scripted;
// The fixed seed makes every run of the process draw the same sequence.
std::mt19937_64 generator{0x6f6c76656b};

// A decimal int with an optional sign and one trailing newline.
int parse_int(const char* text, int* out)
{
    if (!text || !*text)
        return -EINVAL;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // At least one digit is required, so a lone sign is refused.
    if (*p < '0' || *p > '9')
        return -EINVAL;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Checked at each digit, so v cannot overflow however long the text is. The bound is one
        // above INT_MAX to let -2147483648 through; the same digits without the minus are refused
        // by the range check below.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return -ERANGE;
    }
    if (*p == '\n')
        ++p;
    if (*p)
        return -EINVAL;
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN)
        return -ERANGE;
    *out = static_cast<int>(v);
    return 0;
}

int param_set_int(const char* val, const module_parameter* param)
{
    // Parsed into a local first, so a refused text leaves the parameter's old value in place.
    int v;
    if (int err = parse_int(val, &v))
        return err;
    *static_cast<int*>(param->value) = v;
    return 0;
}

// Returns the length written, newline included: 42 gives 3. param_set_int accepts this text again.
int param_get_int(char* buffer, const module_parameter* param)
{
    return std::sprintf(buffer, "%d\n", *static_cast<int*>(param->value));
}

} // namespace

// Replaces scripted bytes that are still unread instead of adding to them.
void kernel::script_random_bytes(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard guard(random_lock);
    scripted.assign(bytes.begin(), bytes.end());
}

extern "C" {

// A plain array for C callers; the macros spell out its 256 entries from rev_table.
const u8 byte_rev_table[256] = {
#define R(i) rev_table[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Applies no inversion before or after, so the caller chooses the start value and any final
// complement. Passing one result as the next crc continues over split data, and length 0 returns
// crc unchanged.
u32 crc32_le(u32 crc, const unsigned char* p, size_t len)
{
    while (len--)
        crc = (crc >> 8) ^ crc_table[(crc ^ *p++) & 0xFF];
    return crc;
}

void get_random_bytes(void* buf, size_t len)
{
    std::lock_guard guard(random_lock);
    auto* out = static_cast<u8*>(buf);
    for (size_t i = 0; i < len; ++i) {
        // Scripted bytes go out first, in order; when they run out, even in the middle of a
        // request, the generator supplies the rest.
        if (!scripted.empty()) {
            out[i] = scripted.front();
            scripted.pop_front();
        } else {
            out[i] = static_cast<u8>(generator());
        }
    }
}

long strscpy(char* dest, const char* src, size_t count)
{
    if (count == 0)
        return -E2BIG;
    size_t i = 0;
    // Leaves room for the terminator: with count 4, "abcd" is cut to "abc" and gives -E2BIG, while
    // "abc" fits and gives 3.
    for (; i + 1 < count && src[i]; ++i)
        dest[i] = src[i];
    dest[i] = '\0';
    // The loop stops at the end of src or at the size limit; a character left at src[i] means that
    // the text was cut.
    return src[i] ? -E2BIG : static_cast<long>(i);
}

const struct parameter_ops param_ops_int = {param_set_int, param_get_int};

} // extern "C"
