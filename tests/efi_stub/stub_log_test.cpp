/*
 * Checks the stub's text output from the bottom up: print_to_buffer first, then stub_log and
 * console_out_utf8 on top of it. The formatter runs against snprintf on pseudo-random formats from
 * a fixed seed, then against literal results where the stub has rules of its own. The console
 * tests run once for each firmware width and read back what the simulated firmware was asked to
 * print. They share the global stub_log_threshold, so a test that changes it depends on the
 * fixture to restore it.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "efi/stub_console.h"
#include "efi/stub_format.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;

namespace {

// The result must fit in 512 bytes: the returned count is that of the full text, so a cut-off one
// would fail the strlen check. A NUL written into the text would fail it too.
template <class... A> std::string fmt(const char* format, A... args)
{
    char b[512];
    int n = print_to_buffer(b, sizeof b, format, args...);
    EXPECT_EQ(size_t(n), std::strlen(b)) << format;
    return b;
}

// ---- the formatter against the C library, on what both define alike ----

struct lcg {
    u64 s;
    u32 next(u32 bound)
    {
        // The low bits of such a generator repeat after short periods, so only the top 31 are
        // used. The bound must not be 0.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return u32((s >> 33) % bound);
    }
};

// Both buffers start with the same filler and are compared over all 300 bytes, so a write behind
// the terminator or past size shows up as well. size must not exceed 300.
template <class T> void compare(const char* format, T value, u64 size)
{
    char ours[300], theirs[300];
    std::memset(ours, 0x55, sizeof ours);
    std::memset(theirs, 0x55, sizeof theirs);
    int a = print_to_buffer(ours, size, format, value);
    int b = std::snprintf(theirs, size, format, value);
    ASSERT_EQ(a, b) << format;
    ASSERT_EQ(std::memcmp(ours, theirs, sizeof ours), 0) << format << " -> '" << ours << "' vs '" << theirs << "'";
}

TEST(Formatter, AgreesWithSnprintfOnTheSharedSubset)
{
    lcg r{12345};
    const char* flag_set[] = {"", "-", "+", " ", "0", "-+", "0+", " 0", "#", "#0", "-#"};
    const char* lengths[] = {"", "h", "hh", "l", "ll"};
    const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const u64 values[] = {0, 1, 7, 8, 42, 255, 256, 65535, 65537, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                          0x100000000, 1000000000000000000ull, 0x8000000000000000ull, ~0ull, u64(-42)};
    for (int i = 0; i < 20000; i++) {
        std::string f = "<%";
        std::string flags = flag_set[r.next(11)];
        char conv = convs[r.next(6)];
        u64 v = values[r.next(sizeof values / sizeof values[0])];
        std::string len = lengths[r.next(5)];
        // The value left after the length modifier decides whether the case is skipped: 256 with
        // "hh" is 0, though v is not.
        u64 seen = len == "hh" ? u8(v) : len == "h" ? u16(v) : (len == "l" || len == "ll") ? v : u32(v);
        // "%#x" of 0 prints "0x0" here, as the stub wants: left out.
        if (seen == 0 && flags.find('#') != std::string::npos && (conv == 'x' || conv == 'X'))
            continue;
        f += flags;
        if (r.next(2))
            f += std::to_string(r.next(25));
        if (r.next(3) == 0)
            f += "." + std::to_string(r.next(22));
        f += len + conv + ">";
        // One case in four gets a buffer of 0 to 11 bytes, where the text may be cut but the
        // returned count must still be the full length.
        u64 size = r.next(4) == 0 ? r.next(12) : 300;
        // The variadic argument must have the width that the format reads: 64 bits for "l" and
        // "ll", otherwise 32, from which "h" and "hh" take the low part.
        if (len == "l" || len == "ll")
            compare(f.c_str(), v, size);
        else
            compare(f.c_str(), unsigned(v), size);
        // A failed ASSERT only leaves compare(), so the loop has to stop itself.
        if (HasFatalFailure())
            return;
    }
    // The string has 12 characters, so a precision of 0 to 11 always cuts it, and a width pads it
    // only after such a cut: "[%8.3s]" gives "[     hel]".
    for (int i = 0; i < 2000; i++) {
        std::string f = "[%";
        if (r.next(2))
            f += "-";
        if (r.next(2))
            f += std::to_string(r.next(12));
        if (r.next(2))
            f += "." + std::to_string(r.next(12));
        bool str = r.next(2);
        f += str ? "s]" : "c]";
        u64 size = r.next(3) == 0 ? r.next(10) : 300;
        if (str)
            compare(f.c_str(), "hello, world", size);
        else
            compare(f.c_str(), int('q'), size);
        if (HasFatalFailure())
            return;
    }
}

TEST(Formatter, EdgeCases)
{
    // Rows that are easy to get wrong: a null string is printed whole or not at all, so precision
    // 3 gives nothing rather than "(nu". A negative "*" width means left alignment, and a negative
    // precision counts as none. A precision switches off zero padding, and "0x" counts towards the
    // width.
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%5d", -42), "  -42"},
        {fmt("%-5d|", -42), "-42  |"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%+d", 7), "+7"},
        {fmt("% d", 7), " 7"},
        {fmt("%#x", 255), "0xff"},
        {fmt("%#x", 0), "0x0"},
        {fmt("%#o", 8), "010"},
        {fmt("%#o", 0), "0"},
        {fmt("%.0u", 0), ""},
        {fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
        {fmt("%lu", ~0ull), "18446744073709551615"},
        {fmt("%llu", 10000000000000000000ull), "10000000000000000000"},
        {fmt("%hhd", 255), "-1"},
        {fmt("%hu", 65537), "1"},
        {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%.3s|", static_cast<const char*>(nullptr)), "|"},
        {fmt("%.8s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%*d|", -4, 5), "5   |"},
        {fmt("%.*d", -1, 5), "5"},
        {fmt("%.*d", 3, 5), "005"},
        {fmt("%d%%", 50), "50%"},
        {fmt("%08.3d", 5), "     005"},
        {fmt("%#8x", 255), "    0xff"},
        {fmt("%#08x", 255), "0x0000ff"},
        {fmt("%lc", 0x41), "A"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Formatter, UnknownConversionEndsTheOutput)
{
    char b[32];
    // "%f" is unknown here, so "c" and the last "%d" are dropped too and the count stays at the 4
    // characters of "a12b".
    EXPECT_EQ(print_to_buffer(b, sizeof b, "a%db%fc%d", 12, 3.0, 4), 4);
    EXPECT_STREQ(b, "a12b");
    EXPECT_EQ(print_to_buffer(b, sizeof b, "x%"), 1);
    EXPECT_STREQ(b, "x");
}

TEST(Formatter, Utf16Strings)
{
    const u16 e_acute[] = {'a', 0xE9, 0};
    // Precision counts UTF-8 bytes: "a" takes one and U+00E9 two, so 2 leaves only "a" and 3 holds
    // both.
    EXPECT_EQ(fmt("%.2ls|", e_acute), "a|");
    EXPECT_EQ(fmt("%.3ls|", e_acute), "a\xC3\xA9|");
    const u16 lone[] = {0xD800, 'A', 0};
    EXPECT_EQ(fmt("%ls", lone), "\xEF\xBF\xBD" "A");
    // 0x10000 + (0x3D << 10) + 0x200 is U+1F600, four bytes in UTF-8.
    const u16 pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(fmt("%ls", pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(fmt("%.3ls|", pair), "|") << "a pair is never split";
    const u16 low[] = {0xDC00, 0};
    EXPECT_EQ(fmt("%ls", low), "\xEF\xBF\xBD");
    // A lone high surrogate whose 3 bytes would exactly reach the precision.
    const u16 high_last[] = {'x', 0xD800, 0};
    // 1 + 3 bytes would just fill a precision of 4, yet the replacement character is left out
    // until the precision is 5.
    EXPECT_EQ(fmt("%.4ls|", high_last), "x|");
    EXPECT_EQ(fmt("%.5ls|", high_last), "x\xEF\xBF\xBD|");
    EXPECT_EQ(fmt("%lc|", 0xD800), "\xEF\xBF\xBD|");
    EXPECT_EQ(fmt("%lc|", 0), "|");
    // Width counts bytes as well: three bytes of text get two spaces, although only two characters
    // are visible.
    EXPECT_EQ(fmt("%5ls|", e_acute), "  a\xC3\xA9|");
}

TEST(Formatter, MultiByteCharacterNeverReachesTheTerminatorByte)
{
    const u16 s[] = {'a', 'b', 0x20AC, 'c', 0};
    char b[8];
    std::memset(b, 0x55, sizeof b);
    // "ab" + 3 bytes + 'c' = 6; a 5-byte buffer keeps "ab" and a NUL.
    EXPECT_EQ(print_to_buffer(b, 5, "%ls", s), 6);
    EXPECT_STREQ(b, "ab");
    // Six bytes leave five for text, exactly "ab" and the three of U+20AC; "c" is dropped but
    // still counted.
    EXPECT_EQ(print_to_buffer(b, 6, "%ls", s), 6);
    EXPECT_STREQ(b, "ab\xE2\x82\xAC");
}

TEST(Formatter, TinyBuffers)
{
    char b[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(print_to_buffer(b, 1, "hello %d", 5), 7);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 'x');
    // Puts the marker back over the NUL of the previous call; with size 0 not even a terminator
    // may be written.
    b[0] = 'x';
    EXPECT_EQ(print_to_buffer(b, 0, "hello"), 5);
    EXPECT_EQ(b[0], 'x');
}

TEST(Formatter, HugeWidthsCountWithoutWriting)
{
    char b[16];
    // The width is below the largest int, so the count can be returned; the digit itself lies far
    // behind the 15 characters that fit.
    EXPECT_EQ(print_to_buffer(b, sizeof b, "%2000000000d", 1), 2000000000);
    EXPECT_EQ(std::string(b), std::string(15, ' '));
}

TEST(Formatter, DecimalGroups)
{
    char b[8];
    // The pointer is the end of the digits, which go into the four bytes before it. The second
    // helper returns what is left to print: 123456789 gives "6789" and 12345.
    emit_four_digits(b + 4, 42);
    EXPECT_EQ(std::string(b, 4), "0042");
    EXPECT_EQ(emit_low_four_digits(b + 4, 123456789), 12345u);
    EXPECT_EQ(std::string(b, 4), "6789");
    for (u64 v : {9999ull, 10000ull, 4294967295ull, 4294967296ull, 281474976710655ull, 281474976710656ull,
                  12345678901234567890ull})
        EXPECT_EQ(fmt("%lu", v), std::to_string(v));
}

// ---- the console and the log ----

class StubLog : public testing::TestWithParam<width> {
protected:
    void TearDown() override { stub_log_threshold = 7; }
};
EFI_BOTH_WIDTHS(StubLog);

TEST_P(StubLog, LevelAgainstThresholdMatrix)
{
    struct Level {
        const char* prefix;
        int level; // -1: continuation, -2: no prefix
    } levels[] = {
        {"\0010", 0}, {STUB_LOG_ERROR, 3}, {STUB_LOG_WARNING, 4}, {STUB_LOG_INFO, 6}, {STUB_LOG_DEBUG, 7},
        {STUB_LOG_CONTINUE, -1}, {"", -2}, {"\0018", -2}, {"\001", -2},
    };
    for (int threshold : {-1, 0, 4, 7, 10}) {
        for (auto& l : levels) {
            firmware_env env(GetParam());
            stub_log_threshold = threshold;
            std::string f = std::string(l.prefix) + "m%d\n";
            int r = stub_log(f.c_str(), 1);
            // A level must be strictly below the threshold: 4 shows errors (3) but hides warnings
            // (4). Lines without a level need only a threshold of 0 or more.
            bool shown = threshold >= 0 && (l.level < 0 || l.level < threshold);
            std::string prefix = l.prefix;
            // The marker is two characters, \001 and a digit, and words such as "ERROR: " after it
            // stay. An invalid marker is ordinary text and is printed whole.
            std::string text = (l.level == -2 ? prefix : prefix.substr(2)) + "m1\r\n";
            if (l.level >= 0)
                text = "EFI stub: " + text;
            SCOPED_TRACE(testing::Message() << "threshold " << threshold << " level " << l.level);
            EXPECT_EQ(env.fw.console_narrow(), shown ? text : "");
            // The count leaves out the marker, "EFI stub: " and the added carriage return.
            // "\0010m%d\n" has 6 characters, less 2 for the marker and 1 because "%d" becomes "1":
            // 3.
            int body = int(f.size()) - (l.level == -2 ? 0 : 2) - 1;
            EXPECT_EQ(r, shown ? body : 0);
        }
    }
}

TEST_P(StubLog, TruncationAtTheExactBoundary)
{
    firmware_env env(GetParam());
    std::string s255(255, 'a');
    EXPECT_EQ(stub_log("%s", s255.c_str()), 255);
    EXPECT_EQ(env.fw.console_narrow(), s255);
    env.fw.console_writes.clear();
    std::string s256(256, 'b');
    EXPECT_EQ(stub_log(STUB_LOG_ERROR "%s", s256.c_str()), -1);
    // The limit of 255 includes the 7 characters of "ERROR: ", but not the marker or "EFI stub: ".
    std::string want = "EFI stub: ERROR: " + std::string(255 - 7, 'b') + "[Message truncated]\r\n";
    EXPECT_EQ(env.fw.console_narrow(), want);
}

TEST_P(StubLog, ConsoleConvertsUtf8InPieces)
{
    firmware_env env(GetParam());
    console_out_utf8("a\nb");
    EXPECT_EQ(env.fw.console(), u"a\r\nb");
    env.fw.console_writes.clear();
    // An overlong encoding is not decoded; each of its bytes goes out as a unit of its own.
    console_out_utf8("\xC0\xAF");
    EXPECT_EQ(env.fw.console(), std::u16string({0xC0, 0xAF}));
    env.fw.console_writes.clear();
    console_out_utf8("");
    EXPECT_TRUE(env.fw.console_writes.empty());
    // 125 ASCII characters, then a four-byte character: its surrogate pair
    // goes out in the same write as the unit before the limit.
    std::string s = std::string(125, 'x') + "\xF0\x9F\x98\x80" + "yz";
    console_out_utf8(s.c_str());
    ASSERT_EQ(env.fw.console_writes.size(), 2u);
    EXPECT_EQ(env.fw.console_writes[0].size(), 127u);
    EXPECT_EQ(env.fw.console_writes[0].substr(125), std::u16string({0xD83D, 0xDE00}));
    EXPECT_EQ(env.fw.console_writes[1], u"yz");
    env.fw.console_writes.clear();
    // The first three bytes would encode a surrogate and 0xF8 starts no valid sequence, so they
    // pass through singly, while the valid U+20AC between them is decoded.
    console_out_utf8("\xED\xA0\x80|\xE2\x82\xAC|\xF8");
    EXPECT_EQ(env.fw.console(), std::u16string({0xED, 0xA0, 0x80, '|', 0x20AC, '|', 0xF8}));
}

} // namespace
