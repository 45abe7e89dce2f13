// The stub's formatter: whatever the format, widths, precisions and
// arguments, nothing is written past the buffer (which ends at a guard
// page), the output is terminated where the count says, and the count
// does not depend on the buffer size.
#include "fuzz_support.h"

#include "efi/stub_format.h"

#include <string>
#include <vector>

namespace {

// Every argument slot holds a pointer to text that is valid both as UTF-8
// and as UTF-16 (an even number of bytes before two zero bytes), so that
// "%s", "%ls" and "%p" all get something real and integers get some value.
struct arguments {
    std::vector<fuzz::u8> text;
    explicit arguments(const fuzz::u8* data, size_t size) : text(data, data + size)
    {
        if (text.size() % 2)
            text.push_back('a');
        text.push_back(0);
        text.push_back(0);
    }
    const void* at() const { return text.data(); }
};

int format(char* buffer, fuzz::u64 size, const char* f, const arguments& a)
{
    const void* p = a.at();
    // Eight conversions take at most three arguments each.
    return boot::print_to_buffer(buffer, size, f, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p,
                                 p, p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::u64 buffer_size = data[0];
    data++;
    size--;
    // The format: bytes up to the first NUL, with at most eight '%'.
    std::string f;
    size_t i = 0;
    int percents = 0;
    for (; i < size && data[i]; i++) {
        if (data[i] == '%' && ++percents > 8)
            break;
        f += char(data[i]);
    }
    arguments args(data + i, size - i);

    std::vector<fuzz::u8> zeros(buffer_size);
    fuzz::guarded_copy out(zeros.data(), buffer_size);
    char* b = reinterpret_cast<char*>(out.data());
    int n = format(b, buffer_size, f.c_str(), args);
    if (buffer_size) {
        fuzz::u64 end = fuzz::u64(boot::u32(n)) < buffer_size ? boot::u32(n) : buffer_size - 1;
        fuzz::check(b[end] == 0);
    }
    static char big[4096];
    fuzz::check(format(big, sizeof big, f.c_str(), args) == n);
    return 0;
}
