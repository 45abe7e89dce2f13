// The stub's options read from the command line: every word and "efi" item,
// repeated and conflicting options, quoting, the end marker and the length
// limit, and the "video=efifb:" grammar.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "efi/command_line.h"
#include "support/options_fixture.h"
#include "sim/machine.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

// The option state as one value: the six flags as letters (k nokaslr,
// i noinitrd, 5 no5lvl, c nochunk, s nosoftreserve, d disable_early_pci_dma)
// and the log threshold.
struct outcome {
    // Letters are added in the order given above, so an expected value has to list them that way:
    // "ki5", not "5ki".
    std::string flags;
    // The rows show 7 with no option given, 4 after "quiet" and 10 after "efi=debug".
    int threshold;
    bool operator==(const outcome&) const = default;
};
// Lets a failed comparison print the flags and threshold in readable form.
std::ostream& operator<<(std::ostream& o, const outcome& v) { return o << "{" << v.flags << ", " << v.threshold << "}"; }

// Takes a snapshot of the stub's global option variables, so it must be called after the parse and
// while the option scope still lives.
outcome current()
{
    std::string f;
    if (opt_nokaslr)
        f += 'k';
    if (opt_noinitrd)
        f += 'i';
    if (opt_no_five_level)
        f += '5';
    if (opt_nochunk)
        f += 'c';
    if (opt_nosoftreserve)
        f += 's';
    if (opt_disable_early_pci_dma)
        f += 'd';
    return {f, stub_log_threshold};
}

class StubOptions : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(StubOptions);

// The line splits into words at unquoted spaces and tabs, and an "efi" list into items at commas,
// quoted or not. So "quiet nokaslr" in quotes is one word that matches nothing, while
// efi="nochunk,debug" still sets both items. With a space in place of that comma the value is a
// single unknown item and sets neither.
TEST_P(StubOptions, WordsAndItemsSetTheirState)
{
    struct Case {
        const char* line;
        outcome expected;
    } cases[] = {
        {"", {"", 7}},
        {"   ", {"", 7}},
        {"nokaslr", {"k", 7}},
        {"nokaslr=1", {"k", 7}},
        {"noinitrd", {"i", 7}},
        {"no5lvl", {"5", 7}},
        {"quiet", {"", 4}},
        {"efi=nochunk", {"c", 7}},
        {"efi=nosoftreserve", {"s", 7}},
        {"efi=disable_early_pci_dma", {"d", 7}},
        {"efi=debug", {"", 10}},
        {"efi=debug,nochunk,nosoftreserve", {"cs", 10}},
        {"\t nokaslr  noinitrd\tno5lvl quiet", {"ki5", 4}},
        // Whole words and whole items only; names are case-sensitive.
        {"nokaslrx xnokaslr NOKASLR quiet2 no5lvl_", {"", 7}},
        {"efi=nochunkx,xnochunk,nochunk_", {"", 7}},
        {"efi=unknown,nochunk,other", {"c", 7}},
        {"efi", {"", 7}},
        {"efi=nochunk efi", {"c", 7}},
        // Every "efi" list decides nochunk and nosoftreserve anew.
        {"efi=nochunk efi=debug", {"", 10}},
        {"efi=nochunk efi=", {"", 7}},
        {"efi=nochunk,nosoftreserve efi=nochunk", {"c", 7}},
        // The DMA item acts only when named; the clearing item wins in a list.
        {"efi=disable_early_pci_dma efi=nochunk", {"cd", 7}},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {"", 7}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {"", 7}},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {"", 7}},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {"d", 7}},
        // The later of "quiet" and "efi=debug" decides.
        {"efi=debug quiet", {"", 4}},
        {"quiet efi=debug", {"", 10}},
        {"quiet efi=nochunk", {"c", 4}},
        // "--" ends the options; "--" with a value does not.
        {"nokaslr -- quiet", {"k", 7}},
        {"-- nokaslr", {"", 7}},
        {"--=x nokaslr", {"k", 7}},
        {"nokaslr --x quiet", {"k", 4}},
        // Quotes group and are removed.
        {"\"nokaslr\"", {"k", 7}},
        {"efi=\"nochunk,debug\"", {"c", 10}},
        {"\"efi=nochunk,debug\"", {"c", 10}},
        {"\"quiet nokaslr\"", {"", 7}},
        {"x=\"a quiet b\" no5lvl", {"5", 7}},
        {"efi=\"nochunk debug\"", {"", 7}},
        // The rest of the kernel's words are left alone.
        {"root=/dev/sda1 console=ttyS0 initrd=\\a.img mem=1G nokaslr", {"k", 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        firmware_env env(GetParam());
        // The options are globals and each row expects to start from their defaults, so the scope
        // is made inside the loop.
        efi_test::stub_options_scope scope;
        // The parser gets this separate buffer, so a change to it would show against c.line below.
        std::string line = c.line;
        EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current(), c.expected);
        EXPECT_EQ(line, c.line) << "the command line itself is never modified";
        EXPECT_TRUE(env.fw.allocations.empty()) << "the working copy is freed";
        // No row here has a "video=" word, so the request must stay empty.
        EXPECT_EQ(video_request.request_kind, u32(VIDEO_REQUEST_NONE));
    }
}

// Text past the limit is dropped without an error, even in the middle of a word, and an option cut
// that way is simply not recognised.
TEST_P(StubOptions, ReadsOnlyTheFirst2047Bytes)
{
    struct Case {
        size_t filler; // bytes before " quiet"
        int threshold;
    } cases[] = {
        {2041, 4}, // "quiet" ends at byte 2047
        {2042, 7}, // its last letter is byte 2048: "quie"
        {3000, 7},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.filler);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        std::string line = std::string(c.filler, 'x') + " quiet";
        EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(stub_log_threshold, c.threshold);
        ASSERT_FALSE(env.fw.log.empty());
        EXPECT_EQ(env.fw.log.front().which, su::ALLOCATE_POOL);
        EXPECT_EQ(env.fw.log.front().args[0], 2u) << "loader data";
        // The copy is sized by the capped length plus a terminator. The lines have 2047, 2048 and
        // 3006 bytes, and each asks for 2048.
        EXPECT_EQ(env.fw.log.front().args[1], std::min<u64>(line.size(), 2047) + 1);
    }
}

TEST_P(StubOptions, NullLineIsSuccessWithoutAllocation)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    // A missing line is no error, and the parser returns before it makes any firmware call.
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    EXPECT_TRUE(env.fw.log.empty());
}

TEST_P(StubOptions, AllocationFailureParsesNothing)
{
    firmware_env env(GetParam());
    efi_test::stub_options_scope scope;
    env.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
    // Parsing needs its working copy. Without one neither the flag nor the threshold changes, and
    // nothing is printed, so the returned status is the only sign of the failure.
    EXPECT_EQ(parse_stub_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), (outcome{"", 7}));
    EXPECT_EQ(env.fw.console_narrow(), "");
}

// The option is a negative one: setting its flag turns the answer from true to false, so the
// default is checked first.
TEST(StubOptionFlags, NosoftreserveTurnsTheHonouringOff)
{
    firmware_env env(width::w64);
    efi_test::stub_options_scope scope;
    EXPECT_TRUE(soft_reserve_honoured());
    EXPECT_EQ(parse_stub_options("efi=nosoftreserve"), EFI_SUCCESS);
    EXPECT_FALSE(soft_reserve_honoured());
}

// ---- "video=efifb:" ----------------------------------------------------------

struct video {
    // In the rows kind 0 is no request, 1 "mode=", 2 a resolution, 3 "auto" and 4 "list". The
    // second field serves both mode and width, so a mode number replaces a width given before it.
    u32 kind, mode_or_width, height;
    // A resolution without a format gives -1, "-rgb" gives 0 and "-bgr" gives 1.
    s32 format;
    // Eight bits wide, so a depth of 300 is stored as 300 - 256 = 44.
    u8 depth;
    bool operator==(const video&) const = default;
};
std::ostream& operator<<(std::ostream& o, const video& v)
{
    // The depth is cast because a u8 would be printed as a character.
    return o << "{" << v.kind << ", " << v.mode_or_width << ", " << v.height << ", " << v.format << ", " << int(v.depth)
             << "}";
}
video request()
{
    return {video_request.request_kind, video_request.mode_or_width, video_request.height, video_request.pixel_format,
            video_request.depth};
}

constexpr video NONE{0, 0, 0, 0, 0};

// Numbers follow the C prefixes, so 0x10 is 16 and 010 is 8, and a mode of 4294967297 wraps at 32
// bits to 1. An item writes only its own fields: "1024x768-bgr,mode=3" ends as kind 1 with mode 3,
// but still has height 768 and format 1. A malformed item stores nothing, not even the part that
// was readable: "auto,800x600-rgb565" keeps kind 3 and zero sizes.
TEST_P(StubOptions, VideoRequests)
{
    struct Case {
        const char* line;
        video expected;
    } cases[] = {
        {"video=efifb:mode=7", {1, 7, 0, 0, 0}},
        {"video=efifb:mode=0x10", {1, 16, 0, 0, 0}},
        {"video=efifb:mode=010", {1, 8, 0, 0, 0}},
        {"video=efifb:mode=4294967297", {1, 1, 0, 0, 0}},
        {"video=efifb:1024x768", {2, 1024, 768, -1, 0}},
        {"video=efifb:1024x768-rgb", {2, 1024, 768, 0, 0}},
        {"video=efifb:1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"video=efifb:1024x768-24", {2, 1024, 768, -1, 24}},
        {"video=efifb:1024x768-300", {2, 1024, 768, -1, 44}},
        {"video=efifb:auto", {3, 0, 0, 0, 0}},
        {"video=efifb:list", {4, 0, 0, 0, 0}},
        // The last recognised item wins; mode and the words keep the rest.
        {"video=efifb:list,1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"video=efifb:1024x768-24,auto", {3, 1024, 768, -1, 24}},
        {"video=efifb:1024x768-bgr,mode=3", {1, 3, 768, 1, 0}},
        {"video=efifb:auto video=efifb:list", {4, 0, 0, 0, 0}},
        // Malformed items leave the request as it was.
        {"video=efifb:auto,mode=5x", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,800x600-rgb565", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,800X600", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,800x", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,800x600-", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,800x600x", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,x600", {3, 0, 0, 0, 0}},
        {"video=efifb:auto,mode=", {3, 0, 0, 0, 0}},
        {"video=efifb:list,autox", {4, 0, 0, 0, 0}},
        {"video=efifb:list,auto-", {4, 0, 0, 0, 0}},
        {"video=efifb:,,list,", {4, 0, 0, 0, 0}},
        {"video=efifb:mode=5x,list", {4, 0, 0, 0, 0}},
        {"video=efifb:junk,800x600", {2, 800, 600, -1, 0}},
        {"video=efifb:", NONE},
        {"video=efifb", NONE},
        {"video", NONE},
        {"video=vesafb:mode=3", NONE},
        {"video=EFIFB:auto", NONE},
        {"video=\"efifb:1024x768-bgr\"", {2, 1024, 768, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        firmware_env env(GetParam());
        efi_test::stub_options_scope scope;
        EXPECT_EQ(parse_stub_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(request(), c.expected);
        // A "video=" word must leave the other options at their defaults.
        EXPECT_EQ(current(), (outcome{"", 7}));
    }
}

// An empty prefix matches, while a text that ends before the prefix does not, even if it agrees up
// to there.
TEST(TextStartsWith, WholePrefixOnly)
{
    EXPECT_TRUE(text_starts_with("efifb:mode=1", "efifb:"));
    EXPECT_TRUE(text_starts_with("efifb:", "efifb:"));
    EXPECT_TRUE(text_starts_with("anything", ""));
    EXPECT_FALSE(text_starts_with("efifb", "efifb:"));
    EXPECT_FALSE(text_starts_with("", "e"));
}

} // namespace
