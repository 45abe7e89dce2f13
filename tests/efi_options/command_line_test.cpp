// The command line built from the loaded image's load options: UTF-16 to
// UTF-8 with its stops, the 2047-byte limit and its cut at the last
// unquoted space, malformed UTF-16, and the boot-option record workaround.
// Load options end at an inaccessible page, so a read past them fails.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "efi/command_line.h"
#include "support/options_fixture.h"
#include "sim/machine.h"
#include "sim/uefi_loaded_image.h"
#include "sim/uefi_tcg2.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

std::vector<u16> units(const std::u16string& s) { return {s.begin(), s.end()}; }
std::vector<u16> repeat(u16 unit, size_t n) { return std::vector<u16>(n, unit); }
// The left operand is taken by value and extended, so sums in the case tables leave their operands
// unchanged.
std::vector<u16> operator+(std::vector<u16> a, const std::vector<u16>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The number is the count of UTF-8 bytes kept, without the terminating zero: a cut that keeps 1200
// bytes reports 1200, while the returned size is 1201.
std::string truncation_message(int n)
{
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(n) + " bytes\r\n";
}

// The defaults differ from real results: a successful empty line has size 1, so -1 shows that the
// size output was not written, and made tells a null return from an empty line.
struct built {
    std::string line;
    s32 size = -1;
    bool made = false;
};

// Installs an image with these options and converts its record. The text is copied up to its first
// zero byte; the returned buffer is not freed here, so it still counts in fw.allocations, which
// the odd-address test relies on.
built convert(su::firmware& fw, const su::loaded_image_config& c)
{
    su::loaded_image li = su::install_loaded_image(fw, c);
    built b;
    char* line = load_options_to_cmdline(li.record, &b.size);
    b.made = line != nullptr;
    if (line)
        b.line = line;
    return b;
}

su::loaded_image_config with_units(const std::vector<u16>& u)
{
    su::loaded_image_config c;
    c.load_options = su::utf16_bytes(u);
    return c;
}

class CommandLine : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(CommandLine);

// Conversion stops at a zero unit, a line feed or the end of the options. A high surrogate without
// a low one after it becomes U+FFFD, and the unit that follows is still read on its own: HI, HI,
// LO gives one replacement and one four-byte character. A high surrogate that is the last unit by
// count is dropped instead, so 'a', 'b', HI gives "ab", while 'a', HI, 0 gives four bytes.
TEST_P(CommandLine, TextConversion)
{
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00.
    const u16 HI = 0xD83D, LO = 0xDE00; // U+1F600
    struct Case {
        const char* name;
        std::vector<u16> options;
        std::string line;
    } cases[] = {
        {"empty", {}, ""},
        {"terminated", units(u"quiet nokaslr") + std::vector<u16>{0}, "quiet nokaslr"},
        {"unterminated", units(u"quiet"), "quiet"},
        {"stops at a zero unit", units(u"a") + std::vector<u16>{0} + units(u"b"), "a"},
        {"stops at a line feed", units(u"word\nmore text"), "word"},
        {"carriage return kept", units(u"a\rb"), "a\rb"},
        {"two bytes", units(u"\u00e9t\u00e9"), "\xC3\xA9t\xC3\xA9"},
        {"three bytes", units(u"\u20ac"), "\xE2\x82\xAC"},
        {"surrogate pair", std::vector<u16>{'a', HI, LO, 'b'}, "a\xF0\x9F\x98\x80" "b"},
        {"lone low surrogate", std::vector<u16>{LO, 'A'}, "\xEF\xBF\xBD" "A"},
        {"lone high surrogate", std::vector<u16>{HI, 'A'}, "\xEF\xBF\xBD" "A"},
        {"two high surrogates and a low", std::vector<u16>{HI, HI, LO}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"high surrogate last unit", std::vector<u16>{'a', 'b', HI}, "ab"},
        {"lone high surrogate before a line feed", std::vector<u16>{'a', HI, '\n', 'b'}, "a\xEF\xBF\xBD"},
        {"lone high surrogate before a zero unit", std::vector<u16>{'a', HI, 0}, "a\xEF\xBF\xBD"},
        {"pair at the very end", std::vector<u16>{'a', HI, LO}, "a\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        built b = convert(env.fw, with_units(c.options));
        // An ASSERT leaves the whole test function, so after a failure here the remaining cases do
        // not run.
        ASSERT_TRUE(b.made);
        EXPECT_EQ(b.line, c.line);
        // The size counts UTF-8 bytes and the terminating zero, not units: the euro sign is one
        // unit and gives size 4.
        EXPECT_EQ(b.size, s32(c.line.size() + 1));
        EXPECT_EQ(env.fw.console_narrow(), "");
        // One allocation of loader data, the size handed back.
        ASSERT_EQ(env.fw.count(su::ALLOCATE_POOL), 1);
        EXPECT_EQ(env.fw.log.back().which, su::ALLOCATE_POOL);
        EXPECT_EQ(env.fw.log.back().args[0], 2u);
        EXPECT_EQ(env.fw.log.back().args[1], u64(b.size));
    }
}

// Sizes that name no whole text: an odd last byte is ignored, and options
// that are not there give the empty line.
TEST_P(CommandLine, OddSizesAndMissingOptions)
{
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        // Without a value the reported size follows the bytes; a value overrides it. A size of 3
        // over the six bytes of "abc" covers one whole unit and half of the next, so only "a" is
        // converted.
        std::optional<u32> size;
        bool null;
        std::string line;
    } cases[] = {
        {"odd byte count", {'a', 0, 'b', 0, 'c'}, std::nullopt, false, "ab"},
        {"one byte", {'a'}, std::nullopt, false, ""},
        {"size 0 over text", {'a', 0, 'b', 0}, 0u, false, ""},
        {"size shorter than the text", {'a', 0, 'b', 0, 'c', 0}, 3u, false, "a"},
        {"null options with a size", {}, 40u, true, ""},
        {"null options, size 0", {}, 0u, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        su::loaded_image_config cfg;
        cfg.load_options = c.bytes;
        cfg.options_size = c.size;
        cfg.null_options = c.null;
        built b = convert(env.fw, cfg);
        ASSERT_TRUE(b.made);
        EXPECT_EQ(b.line, c.line);
        EXPECT_EQ(b.size, s32(c.line.size() + 1));
    }
}

// The text may take 2047 bytes plus the terminator. A longer one is cut at the last unquoted space
// or tab whose offset is at most 2047, and that offset is the length kept. After 2047 letters the
// space is at offset 2047 and the letters stay; after 2048 it is at offset 2048 and does not
// count. Without a usable space nothing is kept, rather than a word being split.
TEST_P(CommandLine, CutAtTheLastUnquotedSpaceWithinTheLimit)
{
    const u16 HI = 0xD83D, LO = 0xDE00;
    auto a = [](size_t n) { return repeat('a', n); };
    // The limit applies to UTF-8 bytes, not units: 1000 letters, a space and 600 two-byte
    // characters are 1601 units but 2201 bytes, so the text is cut at offset 1000. A line feed
    // within the limit ends the text first, so whatever follows it causes no cut and no message.
    struct Case {
        const char* name;
        std::vector<u16> options;
        size_t kept;   // bytes of the UTF-8 text kept
        int message;   // the length reported, -1 for none
    } cases[] = {
        {"2047 bytes fit", a(2047), 2047, -1},
        {"2047 bytes and a line feed", a(2047) + units(u"\nrest"), 2047, -1},
        {"2048 bytes without a space", a(2048), 0, 0},
        {"1200, space, 1200", a(1200) + units(u" ") + a(1200), 1200, 1200},
        {"the same quoted", units(u"\"") + a(1200) + units(u" ") + a(1200) + units(u"\""), 0, 0},
        {"space as byte 2047", a(2047) + units(u" b"), 2047, 2047},
        {"space as byte 2046", a(2046) + units(u" b"), 2046, 2046},
        {"space past the limit is no cut", a(2048) + units(u" b"), 0, 0},
        {"later spaces beyond the limit", units(u"a b") + a(3000) + units(u" c"), 1, 1},
        {"tab counts as space", a(1200) + units(u"\t") + a(1200), 1200, 1200},
        {"quoted spaces skipped", a(100) + units(u" \"x y\"") + a(2000), 100, 100},
        {"quote closed again", units(u"\"x y\" ") + a(2100), 5, 5},
        {"two-byte text", a(1000) + units(u" ") + repeat(0xE9, 600), 1000, 1000},
        {"a two-byte character across the limit", a(2046) + repeat(0xE9, 1), 0, 0},
        {"three-byte characters", a(1000) + units(u" ") + repeat(0x20AC, 400), 1000, 1000},
        {"pairs past the limit", a(10) + units(u" ") + std::vector<u16>{HI, LO} + a(2040), 10, 10},
        {"a high surrogate last after the limit", a(2048) + std::vector<u16>{HI}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        built b = convert(env.fw, with_units(c.options));
        ASSERT_TRUE(b.made);
        EXPECT_EQ(b.line.size(), c.kept);
        EXPECT_EQ(b.size, s32(c.kept + 1));
        EXPECT_LE(b.size, 2048);
        EXPECT_EQ(env.fw.console_narrow(), c.message < 0 ? "" : truncation_message(c.message));
    }
    // What is kept is the text itself.
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    // The spaces are at offsets 6 and 9, as the two-byte character takes 7 and 8. The later one is
    // the cut, so nine bytes remain and that space is dropped.
    built b = convert(env.fw, with_units(units(u"root=x \u00e9 ") + a(2100)));
    EXPECT_EQ(b.line, "root=x \xC3\xA9");
}

// The replacement of a lone high surrogate right before the cut is kept,
// also when more lone ones follow past the cut, and only there.
TEST_P(CommandLine, LoneHighSurrogateBeforeTheCut)
{
    const std::string REPLACEMENT = "\xEF\xBF\xBD";
    // A replacement takes three bytes for one unit, so 1199 letters and a lone surrogate are 1200
    // units but 1202 bytes. In the last row the cut is at the second space, which keeps 10 + 3 + 2
    // = 15 bytes.
    struct Case {
        const char* name;
        std::vector<u16> options;
        std::string line;
    } cases[] = {
        {"one before the cut", repeat('a', 1199) + std::vector<u16>{0xD800} + units(u" ") + repeat('b', 1200),
         std::string(1199, 'a') + REPLACEMENT},
        {"another after the cut", repeat('a', 10) + std::vector<u16>{0xD800, ' ', 0xD800} + repeat('b', 2100),
         std::string(10, 'a') + REPLACEMENT},
        {"one before an earlier space", repeat('a', 10) + std::vector<u16>{0xD800, ' ', 'x', ' '} + repeat('b', 2100),
         std::string(10, 'a') + REPLACEMENT + " x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        built b = convert(env.fw, with_units(c.options));
        EXPECT_EQ(b.line, c.line);
        EXPECT_EQ(b.size, s32(c.line.size() + 1));
        EXPECT_EQ(env.fw.console_narrow(), truncation_message(int(c.line.size())));
    }
}

// A failed allocation shows only in the null return, so a caller has to check the pointer before
// it uses the size.
TEST_P(CommandLine, PoolFailureGivesNoLine)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    env.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
    built b = convert(env.fw, with_units(units(u"quiet")));
    EXPECT_FALSE(b.made);
    EXPECT_EQ(b.size, -1) << "the size output is left alone";
    EXPECT_TRUE(env.fw.allocations.empty());
}

// ---- the boot-option record workaround --------------------------------------

const std::string DESCRIPTOR_WARNING = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n";
const std::string WORKAROUND_WARNING = "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

std::vector<u8> file_path()
{
    auto p = su::file_path_node(u"\\EFI\\BOOT\\BOOTX64.EFI");
    auto e = su::device_path_end();
    p.insert(p.end(), e.begin(), e.end());
    return p;
}

// A consistent record holds attributes (4 bytes), the list length (2), the description with its
// zero unit, the device path list and the optional data. Here the data starts at 6 + 12 + 52 = 70
// and is converted as if it were the whole of the options.
TEST_P(CommandLine, RecordYieldsItsOptionalData)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    su::loaded_image_config c;
    c.load_options = su::load_option_record(1, u"Olvek", file_path(), su::utf16_bytes(u"quiet", true));
    built b = convert(env.fw, c);
    EXPECT_EQ(b.line, "quiet");
    EXPECT_EQ(b.size, 6);
    EXPECT_EQ(env.fw.console_narrow(), DESCRIPTOR_WARNING + WORKAROUND_WARNING);

    // The warnings come once per start.
    env.fw.console_writes.clear();
    // The firmware and the option scope are still the same, so the once-only state carries over;
    // the record has to be unwrapped again all the same.
    b = convert(env.fw, c);
    EXPECT_EQ(b.line, "quiet");
    EXPECT_EQ(env.fw.console_narrow(), "");
}

// A record that is off by one byte is text as it stands: its first unit is
// the attributes' low half, then a zero unit.
TEST_P(CommandLine, InconsistentRecordIsUsedAsText)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    auto paths = file_path();
    su::loaded_image_config c;
    // The last argument replaces the list length stored in the record: 53 for a list of 52 bytes,
    // so the end node no longer finishes at the stated end.
    c.load_options = su::load_option_record(1, u"Olvek", paths, su::utf16_bytes(u"quiet", true), u16(paths.size() + 1));
    built b = convert(env.fw, c);
    EXPECT_EQ(b.line, "\x01");
    EXPECT_EQ(env.fw.console_narrow(), "");
}

// Optional data behind an odd-sized device path starts at an odd address.
TEST_P(CommandLine, OptionalDataAtAnOddAddress)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    // This node and the end node make a list of 9 bytes. After 6 bytes of header and 4 of
    // description, the optional data starts at offset 19.
    auto paths = su::device_path_node(1, 4, {0xAA}); // vendor node of 5 bytes
    auto e = su::device_path_end();
    paths.insert(paths.end(), e.begin(), e.end());
    su::loaded_image_config c;
    // With an odd last byte the record's size is even, so the data's host
    // address is odd too (the options end at a page boundary).
    auto text = su::utf16_bytes(u"nokaslr \u00e9");
    // With 18 bytes of text this makes 19, and the record 19 + 19 = 38 bytes. The extra byte is
    // half a unit, so it does not show in the line.
    text.push_back(0x20);
    c.load_options = su::load_option_record(1, u"X", paths, text);
    // An odd record size would put the data at an even address, and the test would pass without
    // reaching the unaligned case.
    ASSERT_EQ(c.load_options.size() % 2, 0u);
    built b = convert(env.fw, c);
    EXPECT_EQ(b.line, "nokaslr \xC3\xA9");
    ASSERT_EQ(env.fw.allocations.size(), 1u) << "only the command line stays allocated";

    // The next conversion allocates twice, first the aligned copy and then the line. Count plus 2
    // makes the second request fail, when the copy already exists and has to be released.
    env.fw.fail_call(su::ALLOCATE_POOL, env.fw.count(su::ALLOCATE_POOL) + 2, su::OUT_OF_RESOURCES);
    b = convert(env.fw, c);
    EXPECT_FALSE(b.made);
    // The one left is the line of the first conversion, which this test does not free.
    EXPECT_EQ(env.fw.allocations.size(), 1u) << "the aligned copy is freed";
}

class UnwrapLoadOption : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(UnwrapLoadOption);

// A record is unwrapped only if its parts agree: the description is terminated and the nodes reach
// an end node exactly at the stated list length. Attribute bits such as 0x2 or 0x2000 refuse it,
// while 0x1F09 passes. An end-of-instance node is stepped over like an ordinary one, and the top
// bit of the end node's type is ignored, so 0xFF counts as 0x7F.
TEST_P(UnwrapLoadOption, OnlyConsistentRecordsAreUnwrapped)
{
    auto end = su::device_path_end();
    auto paths = file_path();
    auto data = su::utf16_bytes(u"quiet");
    auto joined = [](std::vector<u8> a, const std::vector<u8>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // With an empty description the list starts at 6 + 2 = 8, so data behind a lone end node is at
    // 12, and an extra four-byte node moves it to 16. A number after the data overrides the stored
    // list length, as 5 or 3 does for a list of 4 bytes.
    struct Case {
        const char* name;
        std::vector<u8> record;
        long offset; // of the optional data; -1 not unwrapped, 0 none left
    } cases[] = {
        {"file path and end", su::load_option_record(1, u"Olvek", paths, data), 6 + 12 + long(paths.size())},
        {"end node only", su::load_option_record(0, u"", end, data), 12},
        {"all allowed attributes", su::load_option_record(0x1F09, u"", end, data), 12},
        {"attribute 0x2", su::load_option_record(0x3, u"", end, data), -1},
        {"attribute 0x2000", su::load_option_record(0x2001, u"", end, data), -1},
        {"attribute 0x80000000", su::load_option_record(0x80000001, u"", end, data), -1},
        {"no optional data", su::load_option_record(1, u"Olvek", paths, {}), 0},
        {"one byte of optional data", su::load_option_record(1, u"", end, {0x41}), 12},
        {"list length one more", su::load_option_record(1, u"", end, data, 5), -1},
        {"list length one less", su::load_option_record(1, u"", end, data, 3), -1},
        {"end-of-instance node does not end", su::load_option_record(1, u"", joined({0x7F, 0x01, 4, 0}, end), data), 16},
        {"end node with bit 7 set", su::load_option_record(1, u"", {0xFF, 0xFF, 4, 0}, data), 12},
        {"end subtype other", su::load_option_record(1, u"", {0x7F, 0xFE, 4, 0}, {}), -1},
        {"node shorter than its header", su::load_option_record(1, u"", joined({1, 1, 3, 0}, end), data, 8), -1},
        {"node longer than the rest", su::load_option_record(1, u"", {1, 1, 0x40, 0}, {}, 4), -1},
        {"list runs off", su::load_option_record(1, u"", {4, 4, 8, 0, 0, 0, 0, 0}, {}), -1},
        {"node header cut", {1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF}, -1},
        {"description unterminated", {1, 0, 0, 0, 4, 0, 'a', 0, 'b'}, -1},
        {"description ends the record", {1, 0, 0, 0, 0, 0, 'a', 0, 0, 0}, -1},
        {"five bytes", {1, 0, 0, 0, 4}, -1},
        {"text", su::utf16_bytes(u"quiet nokaslr"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        su::loaded_image_config cfg;
        cfg.load_options = c.record;
        su::loaded_image li = su::install_loaded_image(env.fw, cfg);
        // Copies, because the function changes both values in place and the originals are needed
        // for the comparison.
        u64 options = li.options;
        u32 size = li.options_size;
        unwrap_load_option(&options, &size);
        if (c.offset < 0) {
            EXPECT_EQ(options, li.options);
            EXPECT_EQ(size, c.record.size());
            EXPECT_EQ(env.fw.console_narrow(), "");
        } else if (c.offset == 0) {
            // A record without optional data gives a null address and size 0, not an address just
            // past its end, so it then counts as missing options.
            EXPECT_EQ(options, 0u);
            EXPECT_EQ(size, 0u);
        } else {
            // Address and size move by the same amount, so the end of the options stays put: a
            // 22-byte record with its data at 12 leaves 10 bytes.
            EXPECT_EQ(options, li.options + u64(c.offset));
            EXPECT_EQ(size, c.record.size() - size_t(c.offset));
            EXPECT_EQ(env.fw.console_narrow(), DESCRIPTOR_WARNING + WORKAROUND_WARNING);
        }
    }
}

TEST_P(UnwrapLoadOption, NullOrShortOptionsUnchanged)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    u64 options = 0;
    u32 size = 100;
    // A null address has to be refused before the header is read, even though a size of 100 would
    // be enough for a record.
    unwrap_load_option(&options, &size);
    EXPECT_EQ(options, 0u);
    EXPECT_EQ(size, 100u);
}

// ---- measurement ---------------------------------------------------------------

// The load options are measured into PCR 9 as received, before the record
// is unwrapped; the tagged event names them.
TEST_P(CommandLine, LoadOptionsMeasuredWhole)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    // The conversion finds this protocol through the firmware, so it must exist before convert
    // runs.
    su::tcg2_protocol tpm(env.fw);
    su::loaded_image_config c;
    c.load_options = su::load_option_record(1, u"Olvek", file_path(), su::utf16_bytes(u"quiet", true));
    built b = convert(env.fw, c);
    EXPECT_EQ(b.line, "quiet");
    ASSERT_EQ(tpm.extends.size(), 1u);
    EXPECT_EQ(tpm.extends[0].data, c.load_options);
    const std::vector<u8>& e = tpm.extends[0].event;
    // The fields before the text take 26 bytes, and its 25 characters with a zero another 26. This
    // is an assertion because the reads below index into the event.
    ASSERT_EQ(e.size(), 52u);
    // Builds the value from single bytes, low byte first, as fields such as the one at offset 10
    // are not aligned. The top byte is widened before the shift, because 0x8F shifted by 24 does
    // not fit an int.
    auto u32_at = [&](size_t o) { return u32(e[o] | e[o + 1] << 8 | e[o + 2] << 16 | u32(e[o + 3]) << 24); };
    EXPECT_EQ(u32_at(0), 52u);
    EXPECT_EQ(u32_at(10), 9u) << "PCR";
    EXPECT_EQ(u32_at(14), 6u) << "tagged event";
    EXPECT_EQ(u32_at(18), 0x8F3B22EDu) << "the load-options tag";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + 26)), "LOADED_IMAGE::LoadOptions");
}

TEST_P(CommandLine, NothingMeasuredWithoutOptions)
{
    struct Case {
        const char* name;
        bool null;
        std::optional<u32> size;
    } cases[] = {{"size 0", false, 0u}, {"null options with a size", true, 64u}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        su::tcg2_protocol tpm(env.fw);
        su::loaded_image_config cfg;
        cfg.null_options = c.null;
        cfg.options_size = c.size;
        built b = convert(env.fw, cfg);
        EXPECT_EQ(b.line, "");
        EXPECT_EQ(b.size, 1);
        EXPECT_TRUE(tpm.extends.empty());
        // Without options the TPM protocol is not even looked up.
        EXPECT_EQ(env.fw.count(su::LOCATE_PROTOCOL), 0);
    }
}

// A failed measurement is reported and the command line is built all the same.
TEST_P(CommandLine, FailedMeasurementOnlyLogs)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    su::tcg2_protocol tpm(env.fw);
    // Fails the protocol's own function and not its lookup, so this is a TPM that is present but
    // refuses the event.
    env.fw.fail(env.fw.member("Tcg2.HashLogExtendEvent"), su::ERR | 7);
    built b = convert(env.fw, with_units(units(u"quiet")));
    EXPECT_EQ(b.line, "quiet");
    EXPECT_EQ(env.fw.console_narrow(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
}

} // namespace
