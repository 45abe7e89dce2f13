// The screen description: graphics device choice, "video=efifb:" mode
// requests, the pixel layouts in display_info (checked at the page's literal
// offsets), the mode list with its wait, the UGA fallback and the key or
// time-out wait, on simulated firmware of both widths.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompressor/boot_params.h"
#include "efi/command_line.h"
#include "efi/graphics.h"
#include "efi/stub_console.h"
#include "sim/uefi_graphics.h"
#include "support/efi_fixture.h"

namespace {

using namespace boot;
using efi_test::firmware_env;
using efi_test::width;
namespace su = sim::uefi;

// ---- pure helpers ------------------------------------------------------------

TEST(MaskToShiftWidth, Table)
{
    // Shift is the position of the lowest set bit, width the distance from there to the highest
    // set bit, both included. For 0x07E0 the set bits run from 5 to 10, so shift 5 and width 6;
    // for 0x00F00F00 they run from 8 to 23, so width 16 although half of those bits are clear.
    struct Case {
        u32 mask;
        u8 shift, width;
    } cases[] = {
        {0, 0, 0},
        {0xF800, 11, 5},
        {0x07E0, 5, 6},
        {0x001F, 0, 5},
        {0x00FF0000, 16, 8},
        {0xFF000000, 24, 8},
        {0x80000000, 31, 1},  // the top bit: an unsigned shift
        {0xFFFFFFFF, 0, 32},
        {0x3FF00000, 20, 10},
        {0x00000001, 0, 1},
        {0x00F00F00, 8, 16}, // a gap counts inside the span
    };
    for (auto& c : cases) {
        // Both results start as 0xAA so that the mask 0 row proves something: its expected zeros
        // must have been written by the function and cannot be left over from here.
        u8 shift = 0xAA, w = 0xAA;
        mask_to_shift_width(c.mask, &shift, &w);
        EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
        EXPECT_EQ(w, c.width) << std::hex << c.mask;
    }
}

// For format 2 the depth is the span of the four masks taken together, from the lowest to the
// highest set bit; other formats count as 32 whatever their masks hold. The 555 masks join to
// 0x7FFF, which gives 15. The last row joins to 0xFFFFFF00, whose span starts at bit 8, which
// gives 24.
TEST(ModePixelDepth, Table)
{
    struct Case {
        u32 format, r, g, b, x;
        u8 depth;
    } cases[] = {
        {0, 0, 0, 0, 0, 32},
        {1, 0xF800, 0x7E0, 0x1F, 0, 32}, // masks only count for format 2
        {3, 0, 0, 0, 0, 32},
        {7, 0, 0, 0, 0, 32},
        {2, 0xF800, 0x07E0, 0x001F, 0, 16},
        {2, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, 32},
        {2, 0x00FF0000, 0x0000FF00, 0x000000FF, 0, 24},
        {2, 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000, 32},
        {2, 0x7C00, 0x03E0, 0x001F, 0, 15},
        {2, 0, 0, 0, 0, 0},
        {2, 0, 0, 0, 0x80000000, 1},
        {2, 0x0000FF00, 0x00FF0000, 0xFF000000, 0, 24}, // span starts at the lowest bit set
    };
    for (auto& c : cases)
        EXPECT_EQ(mode_pixel_depth(c.format, c.r, c.g, c.b, c.x), c.depth)
            << c.format << " " << std::hex << c.r << " " << c.g << " " << c.b << " " << c.x;
}

// ---- the fixture -----------------------------------------------------------------

su::gop_mode mode(u32 w, u32 h, u32 format = 1, u32 ppl = 0)
{
    // A ppl of 0 stands for a stride equal to the width: the 800x600 rgb case in PixelLayouts
    // leaves it at 0 and expects 800 * 4 = 3200 bytes per line.
    su::gop_mode m;
    m.width = w;
    m.height = h;
    m.format = format;
    m.pixels_per_line = ppl;
    return m;
}
// Format 2 is the one whose layout comes from the masks. Their order in the array is red, green,
// blue, reserved, the same as in the layout bytes checked later.
su::gop_mode masked(u32 w, u32 h, u32 r, u32 g, u32 b, u32 x, u32 ppl = 0)
{
    su::gop_mode m = mode(w, h, 2, ppl);
    m.masks[0] = r;
    m.masks[1] = g;
    m.masks[2] = b;
    m.masks[3] = x;
    return m;
}

// A plain copy of the fields of the global video_request. The default values are the state without
// a request, so request{} passed to ask() also serves as the reset.
struct request {
    u32 kind = VIDEO_REQUEST_NONE;
    u32 mode_or_width = 0, height = 0;
    // -1 leaves the pixel format open; 0 cannot do so because it is the rgb format. For the depth,
    // 0 means that none was asked for.
    s32 pixel_format = -1;
    u8 depth = 0;
};
// Aggregate initialisation fills the leading fields and leaves the others at their defaults, so a
// mode number carries no height, format or depth.
request numbered(u32 n) { return {VIDEO_REQUEST_MODE, n}; }
request resolution(u32 w, u32 h, s32 format = -1, u8 depth = 0) { return {VIDEO_REQUEST_RESOLUTION, w, h, format, depth}; }
request automatic() { return {VIDEO_REQUEST_AUTO}; }
request listing() { return {VIDEO_REQUEST_LIST}; }

// A firmware with the graphics model, made anew for each case of a table.
struct scene {
    // The order of these two members matters: gfx is built from env.fw, so env must be constructed
    // first, and is then destroyed last.
    firmware_env env;
    su::graphics_model gfx{env.fw};
    explicit scene(width w) : env(w) {}
};

// The usual course of a test is fresh(), adding devices through gfx(), ask() for a request, then
// setup_graphics(page), and after that the accessors below read the page. The devices and the
// request must be in place before setup_graphics runs, as it does its whole work in that one call.
class Graphics : public testing::TestWithParam<width> {
protected:
    std::unique_ptr<scene> world;
    // Raw bytes rather than a boot_parameter_page object, so that the checks read fixed offsets
    // independently of the struct the tested code writes through. A shifted field in the struct
    // then shows up as a failure.
    alignas(4096) u8 page_bytes[4096];
    boot_parameter_page* page = reinterpret_cast<boot_parameter_page*>(page_bytes);

    su::firmware& fw() { return world->env.fw; }
    su::graphics_model& gfx() { return world->gfx; }
    // A new firmware and a page full of a pattern.
    void fresh()
    {
        // The old scene is destroyed before the new one is built. The assignment in the next line
        // alone would construct the new firmware while the old one still existed.
        world.reset();
        world = std::make_unique<scene>(GetParam());
        // A non-zero pattern makes three outcomes distinguishable: bytes cleared to 0, bytes
        // written with a value, and bytes left alone, which still read 0xA5.
        std::memset(page_bytes, 0xA5, sizeof page_bytes);
    }
    void SetUp() override
    {
        fresh();
        // The log threshold and the request are globals that outlive the fixture, and fresh()
        // touches neither. A table loop that calls fresh() for each case therefore has to call
        // ask() itself if the cases differ in their request.
        stub_log_threshold = 7;
        ask(request{});
    }
    void TearDown() override
    {
        world.reset();
        // Restored here as well, because ListContinuesAfterAKey lowers the threshold to 4 and many
        // tests leave a request behind; a test outside this fixture would otherwise inherit them.
        stub_log_threshold = 7;
        ask(request{});
    }
    void ask(const request& r)
    {
        // All five fields are overwritten on each call, so nothing of an earlier request survives.
        // This road bypasses the option parser; CommandLineFormsReachTheDevice covers the parser.
        video_request.request_kind = r.kind;
        video_request.mode_or_width = r.mode_or_width;
        video_request.height = r.height;
        video_request.pixel_format = r.pixel_format;
        video_request.depth = r.depth;
    }

    template <class T> T at(u32 offset) const
    {
        T v;
        // Copied rather than read through a cast pointer, since some offsets are not aligned for
        // their type: 0x36 and 0x3A hold 32-bit values but are not multiples of 4. The offset is
        // not checked, so offset plus the size of T has to stay within 4096.
        std::memcpy(&v, page_bytes + offset, sizeof v);
        return v;
    }
    // display_info at its literal offsets.
    u8 kind() const { return at<u8>(0x0F); }
    u16 fb_width() const { return at<u16>(0x12); }
    u16 fb_height() const { return at<u16>(0x14); }
    u16 depth() const { return at<u16>(0x16); }
    u32 base_low() const { return at<u32>(0x18); }
    u32 size() const { return at<u32>(0x1C); }
    u16 line_length() const { return at<u16>(0x24); }
    // The end is exclusive: eight bytes, 0x26 to 0x2D, as four pairs of width and shift for red,
    // green, blue and reserved.
    std::vector<u8> layout() const { return std::vector<u8>(page_bytes + 0x26, page_bytes + 0x2E); }
    u16 pages() const { return at<u16>(0x32); }
    u32 capabilities() const { return at<u32>(0x36); }
    // The upper 32 bits of the frame buffer address. When they are not zero, capabilities() is
    // expected to be 3 instead of 1.
    u32 base_high() const { return at<u32>(0x3A); }
    // The bytes a description never writes stay zero, and the page beyond
    // display_info keeps its contents.
    void expect_untouched_rest() const
    {
        // These offsets are exactly the bytes of the 0x40 that no accessor above covers. A
        // description that starts to fill another field needs its offsets taken out of this list.
        for (u32 o : {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x07u, 0x08u, 0x09u, 0x0Au, 0x0Bu, 0x0Cu,
                      0x0Du, 0x0Eu, 0x10u, 0x11u, 0x20u, 0x21u, 0x22u, 0x23u, 0x2Eu, 0x2Fu, 0x30u, 0x31u, 0x34u,
                      0x35u, 0x3Eu, 0x3Fu})
            EXPECT_EQ(page_bytes[o], 0) << "display_info byte 0x" << std::hex << o;
        // Two samples stand for the rest of the page: the first byte after display_info catches an
        // overrun or a clearing that is too long, the last one a clearing of the whole page.
        EXPECT_EQ(page_bytes[0x40], 0xA5);
        EXPECT_EQ(page_bytes[0xFFF], 0xA5);
    }
    // No screen description: display_info cleared, the rest kept.
    void expect_blank() const
    {
        // The assertion ends this helper at the first non-zero byte instead of reporting up to 64
        // of them. It returns from the helper alone; the calling test goes on.
        for (u32 o = 0; o < 0x40; o++)
            ASSERT_EQ(page_bytes[o], 0) << "display_info byte 0x" << std::hex << o;
        EXPECT_EQ(page_bytes[0x40], 0xA5);
    }
    // Every pool buffer (handle lists, mode answers) went back.
    void expect_no_pool_left()
    {
        // Page allocations are let through here, only pool entries count. The second check asks
        // the graphics model itself whether mode answers it handed out are still held.
        for (auto& a : fw().allocations)
            EXPECT_FALSE(a.pool) << "pool buffer at 0x" << std::hex << a.start << " not freed";
        EXPECT_EQ(gfx().outstanding_answers(), 0);
    }
    std::string console() { return fw().console_narrow(); }
};
EFI_BOTH_WIDTHS(Graphics);

// ---- device choice -----------------------------------------------------------

struct device_case {
    const char* name;
    // In the order in which they are added, which is the order the search is expected to meet
    // them. Each has a single mode.
    std::vector<su::gop_device> gops;
    int chosen; // index of the device described; -1 none (UGA or nothing)
};

// With one mode in the list, modes[0] is also the current mode, which DeviceChoice relies on when
// it compares the geometry.
su::gop_device gop(u64 fb, su::gop_mode m, bool console_out = false)
{
    su::gop_device d;
    d.modes = {m};
    d.frame_buffer = fb;
    d.console_out = console_out;
    return d;
}
// Works on its own copy and returns it, so a call can be wrapped around gop() inside a table row.
su::gop_device with(su::gop_device d, bool null_mode, bool null_info)
{
    d.null_mode = null_mode;
    d.null_info = null_info;
    return d;
}

TEST_P(Graphics, DeviceChoice)
{
    // A usable console-out device wins from any position; without one the first usable device is
    // taken. In the row with three devices, the one at 0x70000000 is blit-only and drops out,
    // 0x80000000 is the first usable one, and 0x90000000 displaces it by being console-out, hence
    // index 2. Being console-out does not help an unusable device.
    const device_case cases[] = {
        {"console-out device wins over an earlier usable one",
         {gop(0x80000000, mode(800, 600)), gop(0x90000000, mode(1024, 768), true)}, 1},
        {"first usable without console-out",
         {gop(0x80000000, mode(800, 600)), gop(0x90000000, mode(1024, 768))}, 0},
        {"blit-only device skipped",
         {gop(0x80000000, mode(800, 600, 3), true), gop(0x90000000, mode(640, 480))}, 1},
        {"unknown format skipped",
         {gop(0x80000000, mode(800, 600, 4)), gop(0x90000000, mode(640, 480))}, 1},
        {"format with bit 31 is no usable format",
         {gop(0x80000000, mode(800, 600, 0x80000000u), true), gop(0x90000000, mode(640, 480))}, 1},
        {"null Mode skipped", {with(gop(0x80000000, mode(800, 600), true), true, false), gop(0x90000000, mode(640, 480))}, 1},
        {"null Info skipped", {with(gop(0x80000000, mode(800, 600), true), false, true), gop(0x90000000, mode(640, 480))}, 1},
        {"console-out later than first usable, after an unusable one",
         {gop(0x70000000, mode(800, 600, 3)), gop(0x80000000, mode(800, 600)), gop(0x90000000, mode(1280, 1024), true)}, 2},
        {"only unusable devices", {gop(0x80000000, mode(800, 600, 3)), with(gop(0x90000000, mode(1, 1)), true, false)}, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (auto& d : c.gops)
            gfx().add_gop(d);
        setup_graphics(page);
        // No UGA device is added in this test, so when each GOP device is refused the page must
        // show the cleared display_info and nothing else.
        if (c.chosen < 0) {
            expect_blank();
        } else {
            const auto& m = c.gops[size_t(c.chosen)].modes[0];
            EXPECT_EQ(kind(), 0x70);
            // The frame buffer addresses differ within each row, so this value identifies the
            // chosen device even where the sizes might agree. They all lie below 4 GiB, so the
            // cast loses nothing.
            EXPECT_EQ(base_low(), u32(c.gops[size_t(c.chosen)].frame_buffer));
            EXPECT_EQ(fb_width(), m.width);
            EXPECT_EQ(fb_height(), m.height);
        }
        expect_no_pool_left();
    }
}

TEST_P(Graphics, BlitOnlyGopFallsBackToUga)
{
    gfx().add_gop(gop(0x80000000, mode(800, 600, 3)));
    su::uga_device u;
    u.width = 1024;
    u.height = 768;
    gfx().add_uga(u);
    setup_graphics(page);
    EXPECT_EQ(kind(), 0x70);
    EXPECT_EQ(fb_width(), 1024);
    EXPECT_EQ(fb_height(), 768);
    // A zero base tells the two roads apart: the UGA description carries a size but no frame
    // buffer address, while the refused GOP device had 0x80000000.
    EXPECT_EQ(base_low(), 0u);
    expect_no_pool_left();
}

// ---- the description of the mode ---------------------------------------------

TEST_P(Graphics, PixelLayouts)
{
    struct Case {
        const char* name;
        su::gop_mode m;
        u64 fb;
        // The line length is depth * pixels per line / 8, taken from the stride and not from the
        // visible width. The bgr row has width 1024 but stride 1056, so 32 * 1056 / 8 = 4224,
        // where the width would give 4096.
        u16 depth, line;
        std::vector<u8> layout; // widths and shifts: red, green, blue, reserved
        u32 capabilities;
    } cases[] = {
        {"rgb", mode(800, 600, 0), 0x80000000, 32, 3200, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        {"bgr with a wider stride", mode(1024, 768, 1, 1056), 0xC0000000, 32, 4224, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        {"masks 565", masked(640, 480, 0xF800, 0x07E0, 0x001F, 0), 0x80000000, 16, 1280, {5, 11, 6, 5, 5, 0, 0, 0}, 1},
        {"masks 565, odd stride", masked(641, 480, 0xF800, 0x07E0, 0x001F, 0, 645), 0x80000000, 16, 1290,
         {5, 11, 6, 5, 5, 0, 0, 0}, 1},
        {"masks 10-bit with 2 reserved", masked(800, 600, 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000), 0x80000000, 32,
         3200, {10, 20, 10, 10, 10, 0, 2, 30}, 1},
        {"masks 24-bit", masked(800, 600, 0xFF0000, 0xFF00, 0xFF, 0), 0x80000000, 24, 2400, {8, 16, 8, 8, 8, 0, 0, 0}, 1},
        {"masks 555 on 3 bytes per line unit", masked(100, 10, 0x7C00, 0x03E0, 0x001F, 0, 101), 0x80000000, 15,
         189, {5, 10, 5, 5, 5, 0, 0, 0}, 1}, // 15 * 101 / 8 = 189 (integer division)
        {"frame buffer at 4 GiB", mode(800, 600, 1), 0x100000000ull, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
        {"frame buffer high above 4 GiB", mode(800, 600, 0), 0x3812345678000ull, 32, 3200, {8, 0, 8, 8, 8, 16, 8, 24}, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        gfx().add_gop(gop(c.fb, c.m));
        setup_graphics(page);
        EXPECT_EQ(kind(), 0x70);
        EXPECT_EQ(fb_width(), c.m.width);
        EXPECT_EQ(fb_height(), c.m.height);
        EXPECT_EQ(depth(), c.depth);
        EXPECT_EQ(line_length(), c.line);
        // Size follows from the stored line length, so it includes the padding of a wide stride:
        // 4224 * 768 = 3244032 bytes for the bgr row.
        EXPECT_EQ(size(), u32(c.line) * c.m.height);
        // Formats 0 and 1 have fixed layouts that differ in where red and blue lie: red at shift 0
        // for rgb and at 16 for bgr. Both report 8 reserved bits at 24. For format 2 the pairs
        // come from the masks, and an empty reserved mask gives 0, 0.
        EXPECT_EQ(layout(), c.layout);
        EXPECT_EQ(base_low(), u32(c.fb));
        // For 0x3812345678000 the low half is 0x45678000 and the high half 0x38123, so swapped or
        // truncated halves cannot pass.
        EXPECT_EQ(base_high(), u32(c.fb >> 32));
        EXPECT_EQ(capabilities(), c.capabilities);
        EXPECT_EQ(pages(), 1);
        expect_untouched_rest();
    }
}

TEST_P(Graphics, FrameBufferAtFourGiB)
{
    // The lowest address that needs the high half. Its low half is 0, so code that judged by the
    // low half alone would take it for a missing frame buffer.
    gfx().add_gop(gop(0x100000000ull, mode(1024, 768, 1)));
    setup_graphics(page);
    EXPECT_EQ(base_high(), 1u);
    EXPECT_EQ(base_low(), 0u);
    EXPECT_EQ(capabilities(), 3u);
}

// Geometry wider than the 16-bit fields is cut, as the fields are.
TEST_P(Graphics, LineLengthIsStoredInSixteenBits)
{
    // At 4 bytes per pixel, 16384 is the smallest width whose line length no longer fits 16 bits,
    // while the width itself still does. The size then becomes 4 * 0 and not 4 * 65536.
    gfx().add_gop(gop(0x80000000, mode(16384, 4, 0)));
    setup_graphics(page);
    EXPECT_EQ(fb_width(), 16384);
    EXPECT_EQ(line_length(), 0); // 65536 bytes
    EXPECT_EQ(size(), 0u);       // height times the stored line length
}

// ---- mode requests -----------------------------------------------------------

struct request_case {
    const char* name;
    request r;
    std::vector<su::gop_mode> modes;
    u32 current;
    // Empty when the request is refused, when there is none, or when it leads to the mode already
    // set. In those rows the described mode below is equal to the current one.
    std::vector<u32> set_modes;  // SetMode calls expected
    u32 described;               // the mode whose geometry lands in display_info
    // A text is searched for anywhere in the output; "" is stricter and demands that the console
    // stayed empty.
    const char* message;         // expected on the console, or ""
};

// The areas grow with the index, so the automatic choice is mode 2, and each size names one mode.
std::vector<su::gop_mode> three_sizes()
{
    return {mode(800, 600), mode(1024, 768), mode(1280, 1024)};
}
su::gop_mode failing(su::gop_mode m)
{
    m.query_fails = true;
    return m;
}

TEST_P(Graphics, ModeRequests)
{
    const char* none = "";
    // Limits worth knowing: seven modes are numbered 0 to 6, so 7 is the first invalid number, and
    // 0x80000001 must be refused too, which a signed comparison would miss. For auto, 65536 *
    // 65536 wraps to 0 in 32 bits, so 1024x768 with 786432 pixels wins. 1024x768 and 768x1024 have
    // equal area and depth, so the current mode stays; at equal area a 32-bit mode beats a 16-bit
    // one.
    const request_case cases[] = {
        {"no request keeps", {}, three_sizes(), 0, {}, 0, none},
        {"mode 2", numbered(2), three_sizes(), 0, {2}, 2, none},
        {"mode equal to the current one", numbered(1), three_sizes(), 1, {}, 1, none},
        {"mode 7 with MaxMode 7",
         numbered(7),
         {mode(640, 480), mode(800, 600), mode(1024, 768), mode(1, 1), mode(2, 2), mode(3, 3), mode(4, 4)},
         1, {}, 1, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode number with bit 31", numbered(0x80000001u), three_sizes(), 0, {}, 0,
         "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode whose QueryMode fails", numbered(2), {mode(800, 600), mode(1024, 768), failing(mode(1280, 1024))}, 0, {},
         0, "EFI stub: ERROR: Couldn't get mode information\r\n"},
        {"blit-only mode", numbered(1), {mode(800, 600), mode(1024, 768, 3)}, 0, {}, 0,
         "EFI stub: ERROR: Invalid PixelFormat\r\n"},
        {"mask mode by number", numbered(1), {mode(800, 600), masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0)}, 0, {1}, 1, none},
        {"resolution", resolution(1024, 768), three_sizes(), 0, {1}, 1, none},
        {"resolution of the current mode issues no SetMode", resolution(1024, 768), three_sizes(), 1, {}, 1, none},
        {"resolution with a format: the bgr one",
         resolution(1024, 768, 1), {mode(800, 600), mode(1024, 768, 0), mode(1024, 768, 1)}, 0, {2}, 2, none},
        {"resolution with a format: the rgb one",
         resolution(1024, 768, 0), {mode(800, 600), mode(1024, 768, 0), mode(1024, 768, 1)}, 0, {1}, 1, none},
        {"resolution with a depth picks the mask mode",
         resolution(1024, 768, -1, 16),
         {mode(800, 600), mode(1024, 768, 1), masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0)}, 0, {2}, 2, none},
        {"resolution with depth 32 matches the bgr mode",
         resolution(1024, 768, -1, 32),
         {mode(800, 600), masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0), mode(1024, 768, 1)}, 0, {2}, 2, none},
        {"resolution skips failing and blit-only modes",
         resolution(1024, 768),
         {mode(800, 600), failing(mode(1024, 768)), mode(1024, 768, 3), mode(1024, 768, 0)}, 0, {3}, 3, none},
        {"resolution not offered", resolution(1920, 1080), three_sizes(), 0, {}, 0,
         "EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"resolution where only the format differs", resolution(1024, 768, 0), three_sizes(), 0, {}, 0,
         "EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"auto picks the largest", automatic(), three_sizes(), 0, {2}, 2, none},
        {"auto keeps the current largest", automatic(), three_sizes(), 2, {}, 2, none},
        {"auto: equal area keeps the earlier",
         automatic(), {mode(640, 480), mode(1024, 768, 1), masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0)}, 0, {1}, 1, none},
        {"auto: equal area, the later deeper",
         automatic(), {mode(640, 480), masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0), mode(1024, 768, 1)}, 0, {2}, 2, none},
        {"auto: equal area to the current keeps it",
         automatic(), {mode(1024, 768, 0), mode(768, 1024, 1)}, 0, {}, 0, none},
        {"auto skips failing and blit-only modes",
         automatic(), {mode(800, 600), failing(mode(1920, 1080)), mode(1600, 1200, 3), mode(1024, 768)}, 0, {3}, 3, none},
        {"auto: area as a 32-bit product",
         automatic(), {mode(800, 600), mode(65536, 65536), mode(1024, 768)}, 0, {2}, 2, none},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        su::gop_device d;
        d.modes = c.modes;
        d.current = c.current;
        gfx().add_gop(d);
        ask(c.r);
        setup_graphics(page);
        // The whole sequence is compared, so a needless SetMode, or a second try after the first,
        // fails the case just as a wrong mode number does.
        EXPECT_EQ(gfx().gops[0].set_mode_calls, c.set_modes);
        EXPECT_EQ(fb_width(), u16(c.modes[c.described].width));
        EXPECT_EQ(fb_height(), u16(c.modes[c.described].height));
        std::string out = fw().console_narrow();
        if (*c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
        expect_no_pool_left();
    }
}

// Every form of the option, from the command line through the option parser
// to the device.
TEST_P(Graphics, CommandLineFormsReachTheDevice)
{
    // Where several modes fit, the first one is taken: "1024x768-32" matches modes 1 and 2 and
    // sets 1. Of several settings in one option the last one counts, so "list,1280x1024" sets mode
    // 4 without a list or a wait, and "1280x1024,mode=9" ends with the refused number.
    struct Case {
        const char* line;
        std::vector<u32> set_modes;
    } cases[] = {
        {"video=efifb:mode=2", {2}},
        {"video=efifb:mode=0x3", {3}},
        {"video=efifb:mode=04", {4}},
        {"video=efifb:1024x768", {1}},
        {"video=efifb:1024x768-rgb", {2}},
        {"video=efifb:1024x768-bgr", {1}},
        {"video=efifb:1024x768-16", {3}},
        {"video=efifb:1024x768-32", {1}},
        {"video=efifb:auto", {5}},
        {"quiet video=efifb:list,1280x1024 console=ttyS0", {4}},
        {"video=efifb:1280x1024,mode=9", {}}, // mode 9 is past MaxMode
        {"video=vesafb:mode=3", {}},
        {"video=efifb:800X600", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        fresh();
        // The parser writes into the global request, which fresh() leaves alone. Without this
        // reset, a line that asks nothing of efifb, such as the vesafb one, could run with the
        // request of the line before.
        ask(request{});
        su::gop_device d;
        // Modes 1, 2 and 3 share one size and differ in format or depth, so the suffixes -rgb,
        // -bgr, -16 and -32 have something to choose between.
        d.modes = {mode(800, 600, 1),
                   mode(1024, 768, 1),
                   mode(1024, 768, 0),
                   masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0),
                   mode(1280, 1024, 1),
                   mode(1600, 1200, 0)};
        gfx().add_gop(d);
        ASSERT_EQ(parse_stub_options(c.line), EFI_SUCCESS);
        setup_graphics(page);
        EXPECT_EQ(gfx().gops[0].set_mode_calls, c.set_modes);
        expect_no_pool_left();
    }
}

TEST_P(Graphics, SetModeFailureKeepsTheCurrentMode)
{
    su::gop_device d;
    d.modes = three_sizes();
    d.set_mode_fails = true;
    gfx().add_gop(d);
    ask(automatic());
    setup_graphics(page);
    // One attempt at the largest mode and no second candidate after it. The failure is reported,
    // and the mode that stayed current, 800x600, is still described.
    EXPECT_EQ(gfx().gops[0].set_mode_calls, std::vector<u32>{2});
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(kind(), 0x70);
    EXPECT_EQ(fb_width(), 800);
    EXPECT_EQ(fb_height(), 600);
}

// The description follows the mode record the firmware rewrote.
TEST_P(Graphics, DescriptionIsOfTheNewMode)
{
    su::gop_device d;
    // The two modes differ in depth as well as size, so values kept from before the switch would
    // be noticed. The stride of 1088 gives 1088 * 16 / 8 = 2176 bytes, where the width alone would
    // give 2048.
    d.modes = {mode(800, 600, 1), masked(1024, 768, 0xF800, 0x7E0, 0x1F, 0, 1088)};
    gfx().add_gop(d);
    ask(resolution(1024, 768));
    setup_graphics(page);
    EXPECT_EQ(depth(), 16);
    EXPECT_EQ(line_length(), 2176);
    EXPECT_EQ(size(), 2176u * 768);
    EXPECT_EQ(layout(), (std::vector<u8>{5, 11, 6, 5, 5, 0, 0, 0}));
}

// ---- the mode list -------------------------------------------------------------

std::vector<su::gop_mode> list_modes()
{
    // The list prints this format as xxx without the unusable mark, unlike format 9 in the entry
    // before it, whereas DeviceChoice expects a device whose current format has bit 31 to be
    // passed over.
    su::gop_mode weird = mode(320, 200, 0x80000005u);
    return {mode(640, 480, 0),
            mode(800, 600, 1),
            masked(1024, 768, 0xF800, 0x07E0, 0x001F, 0),
            mode(1280, 1024, 3),
            failing(mode(1600, 1200)),
            mode(1920, 1080, 9),
            weird,
            masked(2, 2, 0, 0, 0, 0)};
}

// The complete expected output for list_modes() with mode 1 current, compared as one string, so
// spacing and line ends count. The range ends at 7 because there are eight modes, even though mode
// 4 gets no line. A change to list_modes() has to be carried over here.
const char* list_text = "Available graphics modes are 0-7\r\n"
                        "  * = current mode\r\n"
                        "  - = unusable mode\r\n"
                        "Mode   0   : Resolution 640x480-rgb\r\n"
                        "Mode   1 * : Resolution 800x600-bgr\r\n"
                        "Mode   2   : Resolution 1024x768-16\r\n"
                        "Mode   3  -: Resolution 1280x1024-blt\r\n"
                        "Mode   5  -: Resolution 1920x1080-xxx\r\n"
                        "Mode   6   : Resolution 320x200-xxx\r\n"
                        "Mode   7   : Resolution 2x2-\r\n"
                        "\r\nPress any key to continue (or wait 10 seconds)\r\n";

TEST_P(Graphics, ListContinuesAfterAKey)
{
    su::keyboard_model keys(fw());
    // The arguments are the time in microseconds, the scan code and the character: a q after 3
    // seconds, well inside the wait of 10.
    keys.press(3000000, 0, 'q');
    su::gop_device d;
    d.modes = list_modes();
    d.current = 1;
    gfx().add_gop(d);
    ask(listing());
    stub_log_threshold = 4; // "quiet": the list still shows
    setup_graphics(page);
    // Mode 4's QueryMode fails: no line. Mode 6's format has bit 31 set and
    // is not marked; mode 7's masks are all 0: no depth printed.
    EXPECT_EQ(console(), list_text);
    // The simulated clock stops at the key press, which shows that the wait ended with the key and
    // did not run out its ten seconds.
    EXPECT_EQ(keys.now_microseconds(), 3000000u);
    EXPECT_TRUE(keys.pending.empty()) << "the key was read";
    EXPECT_EQ(keys.open_events(), 0);
    // Listing changes no mode; after the wait the current mode 1 is described, hence the width of
    // 800 below.
    EXPECT_TRUE(gfx().gops[0].set_mode_calls.empty());
    EXPECT_EQ(fb_width(), 800);
    expect_no_pool_left();
}

TEST_P(Graphics, ListContinuesAfterTenSeconds)
{
    su::keyboard_model keys(fw());
    keys.press(25000000, 0, 'q'); // too late
    su::gop_device d;
    d.modes = {mode(640, 480, 0), mode(800, 600, 1)};
    gfx().add_gop(d);
    ask(listing());
    setup_graphics(page);
    EXPECT_EQ(keys.now_microseconds(), 10000000u);
    // The key due at 25 seconds is still queued, so the wait ended without reading any input.
    EXPECT_EQ(keys.pending.size(), 1u);
    ASSERT_EQ(keys.timers_set.size(), 1u);
    EXPECT_EQ(std::get<1>(keys.timers_set[0]), 2u);          // relative
    EXPECT_EQ(std::get<2>(keys.timers_set[0]), 100000000u);  // 10 s in 100 ns units
    // With text input present the time passes by waiting on the timer event; the Stall service is
    // left to the case without a keyboard.
    EXPECT_EQ(keys.stalled_microseconds, 0u);
    EXPECT_EQ(keys.open_events(), 0);
    EXPECT_NE(console().find("Mode   0 * : Resolution 640x480-rgb\r\n"), std::string::npos) << console();
}

TEST_P(Graphics, ListWithoutTextInputStallsTenSeconds)
{
    // With false the firmware has no text input. The model is then needed for its clock, which
    // counts the microseconds stalled.
    su::keyboard_model clock(fw(), false);
    su::gop_device d;
    d.modes = {mode(640, 480, 0)};
    gfx().add_gop(d);
    ask(listing());
    setup_graphics(page);
    EXPECT_EQ(clock.stalled_microseconds, 10000000u);
    std::string out = console();
    // One string across both lines, so the error has to follow the prompt directly: the prompt is
    // printed first, and the missing input is found out afterwards.
    const char* tail = "Press any key to continue (or wait 10 seconds)\r\n"
                       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
    EXPECT_NE(out.find(tail), std::string::npos) << out;
}

// ---- wait_key_or_timeout -----------------------------------------------------

TEST_P(Graphics, WaitKeyOrTimeout)
{
    // The clock column shows which event ended the wait. With a key at 250000 it stands there;
    // with a key at 2000000 or none it stands at the limit of 1000000. When both fall on 1000000
    // the result is success, because the key event is looked at before the timer.
    struct Case {
        const char* name;
        bool con_in;
        u64 key_at;     // ~0: no key
        const char* failing; // member that fails, or ""
        u64 status;
        u64 clock;      // microseconds passed
        bool key_read;
    } cases[] = {
        {"key first", true, 250000, "", EFI_SUCCESS, 250000, true},
        {"key already waiting", true, 0, "", EFI_SUCCESS, 0, true},
        {"time-out", true, 2000000, "", EFI_TIMEOUT, 1000000, false},
        {"no key at all", true, ~0ull, "", EFI_TIMEOUT, 1000000, false},
        {"key exactly at the time-out: the key event comes first", true, 1000000, "", EFI_SUCCESS, 1000000, true},
        {"no text input", false, 0, "", EFI_UNSUPPORTED, 0, false},
        {"CreateEvent fails", true, 0, "Clock.CreateEvent", EFI_OUT_OF_RESOURCES, 0, false},
        {"SetTimer fails", true, 0, "Clock.SetTimer", EFI_OUT_OF_RESOURCES, 0, false},
        {"WaitForEvent fails", true, 0, "Clock.WaitForEvent", EFI_OUT_OF_RESOURCES, 0, false},
        {"ReadKeyStroke fails", true, 0, "ConIn.ReadKeyStroke", EFI_OUT_OF_RESOURCES, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        su::keyboard_model keys(fw(), c.con_in);
        if (c.key_at != ~0ull)
            keys.press(c.key_at, 0x17, 'x');
        if (*c.failing)
            fw().fail(fw().member(c.failing), su::OUT_OF_RESOURCES);
        // The marker values show whether the function wrote the key: after a time-out or a failure
        // the scan code must still be 0xEEEE.
        input_key key{0xEEEE, 0xEEEE};
        EXPECT_EQ(wait_key_or_timeout(1000000, &key), c.status);
        EXPECT_EQ(keys.now_microseconds(), c.clock);
        // Checked for the failing cases as well. When SetTimer, WaitForEvent or ReadKeyStroke
        // fails, the event has already been created and must be closed on the way out.
        EXPECT_EQ(keys.open_events(), 0) << "the timer is closed";
        if (c.key_read) {
            EXPECT_EQ(key.scan_code, 0x17);
            EXPECT_EQ(key.unicode_char, 'x');
        } else {
            EXPECT_EQ(key.scan_code, 0xEEEE);
        }
        // The other cases may end before a timer is set, so there is no first entry to look at.
        // Where there is one, 1000000 microseconds must arrive as 10000000 units of 100 ns, in
        // relative mode.
        if (c.con_in && !*c.failing) {
            ASSERT_EQ(keys.timers_set.size(), 1u);
            EXPECT_EQ(std::get<1>(keys.timers_set[0]), 2u);
            EXPECT_EQ(std::get<2>(keys.timers_set[0]), 10000000u);
        }
    }
}

// A timer of the full 64-bit range keeps its value through the mixed call.
TEST_P(Graphics, WaitKeyOrTimeoutPassesLongTimes)
{
    su::keyboard_model keys(fw());
    // A key after one microsecond ends the wait at once; what matters here is the value handed to
    // the timer.
    keys.press(1, 0, 'k');
    input_key key{};
    EXPECT_EQ(wait_key_or_timeout(0x100000000ull, &key), EFI_SUCCESS);
    ASSERT_EQ(keys.timers_set.size(), 1u);
    // 0x100000000 * 10 needs more than 32 bits, and its low half is 0, so a truncated argument
    // would arrive as a timer of 0.
    EXPECT_EQ(std::get<2>(keys.timers_set[0]), 0xA00000000ull);
}

// ---- the UGA fallback ----------------------------------------------------------

su::uga_device uga(u32 w, u32 h, bool pci, bool fails = false)
{
    su::uga_device u;
    u.width = w;
    u.height = h;
    u.pci_io = pci;
    u.get_mode_fails = fails;
    return u;
}

TEST_P(Graphics, UgaFallback)
{
    // The first device that answers is held provisionally; a later one replaces it only if it has
    // PCI I/O, and finding one with PCI I/O ends the walk. The GetMode count shows this: with one
    // plain device held, further plain ones are passed over unasked, giving 1 call for three
    // devices, while a failed first device leaves nothing held, so the next is asked, giving 2.
    struct Case {
        const char* name;
        std::vector<su::uga_device> ugas;
        u16 width, height;
        int get_modes;
    } cases[] = {
        {"one device", {uga(1024, 768, false)}, 1024, 768, 1},
        {"the one with PCI I/O wins", {uga(800, 600, false), uga(1024, 768, true)}, 1024, 768, 2},
        {"first with PCI I/O stops the walk", {uga(800, 600, true), uga(1024, 768, true)}, 800, 600, 1},
        {"later ones without PCI I/O are skipped",
         {uga(800, 600, false), uga(1280, 1024, false), uga(640, 480, false)}, 800, 600, 1},
        {"failing GetMode skipped", {uga(800, 600, true, true), uga(1024, 768, false)}, 1024, 768, 2},
        {"no device answers", {uga(800, 600, true, true), uga(1024, 768, false, true)}, 0, 0, 2},
        {"a zero size leaves nothing", {uga(0, 0, true)}, 0, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (auto& u : c.ugas)
            gfx().add_uga(u);
        setup_graphics(page);
        EXPECT_EQ(fw().count("Uga.GetMode"), c.get_modes);
        // A width of 0 in the table marks the rows where nothing may be described, including the
        // device that answers successfully with a size of 0 by 0.
        if (c.width) {
            EXPECT_EQ(kind(), 0x70);
            EXPECT_EQ(fb_width(), c.width);
            EXPECT_EQ(fb_height(), c.height);
            EXPECT_EQ(depth(), 32);
            // The UGA road writes a fixed 32-bit layout, the same as for GOP's bgr format. The
            // address, size, line length, capabilities and page count stay at 0, whereas a GOP
            // description has a page count of 1.
            EXPECT_EQ(layout(), (std::vector<u8>{8, 16, 8, 8, 8, 0, 8, 24}));
            EXPECT_EQ(base_low(), 0u);
            EXPECT_EQ(base_high(), 0u);
            EXPECT_EQ(size(), 0u);
            EXPECT_EQ(line_length(), 0u);
            EXPECT_EQ(capabilities(), 0u);
            EXPECT_EQ(pages(), 0u);
        } else {
            expect_blank();
        }
        expect_no_pool_left();
    }
}

// ---- failures of the searches ----------------------------------------------------

TEST_P(Graphics, ConfigureReportsTheFailingSearch)
{
    gfx().add_gop(gop(0x80000000, mode(800, 600)));
    const efi_guid g = GRAPHICS_OUTPUT_PROTOCOL_GUID;
    // The size of the handle buffer in bytes. One device means one handle, which is a pointer of
    // the firmware's width, not of the test program's.
    u64 size = fw().pointer_size();
    fw().fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
    EXPECT_EQ(configure_graphics_output(page, &g, size), EFI_OUT_OF_RESOURCES);
    // The failure armed before was used up by the call above, so this one is met on its own; the
    // last call of the test succeeds without anything being disarmed.
    fw().fail(su::LOCATE_HANDLE, su::INVALID_PARAMETER);
    EXPECT_EQ(configure_graphics_output(page, &g, size), EFI_INVALID_PARAMETER);
    expect_no_pool_left();
    // configure_graphics_output is called directly here, and clearing display_info is not part of
    // its failure path, so the pattern from fresh() is still there.
    EXPECT_EQ(page_bytes[0x0F], 0xA5) << "nothing described";
    EXPECT_EQ(configure_graphics_output(page, &g, size), EFI_SUCCESS);
    EXPECT_EQ(kind(), 0x70);
    expect_no_pool_left();
}

TEST_P(Graphics, ConfigureWithoutAUsableDevice)
{
    gfx().add_gop(gop(0x80000000, mode(800, 600, 3)));
    const efi_guid g = GRAPHICS_OUTPUT_PROTOCOL_GUID;
    // The handle search itself succeeds, but its one device is blit-only. The caller gets the same
    // kind of failure as from a broken search and can turn to UGA.
    EXPECT_EQ(configure_graphics_output(page, &g, fw().pointer_size()), EFI_NOT_FOUND);
    expect_no_pool_left();
}

TEST_P(Graphics, SearchFailuresGoToUga)
{
    struct Case {
        const char* name;
        su::service failing;
        // The nth call of a service identifies the step. Each protocol takes two LOCATE_HANDLE
        // calls, one for the size and one to fetch, with one pool allocation between them. So
        // calls 1 and 2 belong to GOP and 3 and 4 to UGA, and allocation 2 is the UGA buffer. A
        // new call in either search shifts these numbers.
        int nth;
        u64 status;
        bool described_by_uga;
    } cases[] = {
        {"GOP buffer allocation fails", su::ALLOCATE_POOL, 1, su::OUT_OF_RESOURCES, true},
        {"GOP handle fetch fails", su::LOCATE_HANDLE, 2, su::INVALID_PARAMETER, true},
        {"GOP size query answers an error", su::LOCATE_HANDLE, 1, su::INVALID_PARAMETER, true},
        {"GOP size query answers success: nothing more", su::LOCATE_HANDLE, 1, su::SUCCESS, false},
        {"UGA buffer allocation fails", su::ALLOCATE_POOL, 2, su::OUT_OF_RESOURCES, false},
        {"UGA handle fetch fails", su::LOCATE_HANDLE, 4, su::INVALID_PARAMETER, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        gfx().add_gop(gop(0x80000000, mode(800, 600, 3))); // unusable: the UGA road runs after it
        gfx().add_uga(uga(1024, 768, true));
        fw().fail_call(c.failing, c.nth, c.status);
        setup_graphics(page);
        // The width alone tells the outcome: 1024 can come from the UGA device, and 0 from the
        // cleared page. When the GOP size query answers success instead of a too-small buffer, UGA
        // is not tried either, although a device is there.
        EXPECT_EQ(fb_width(), c.described_by_uga ? 1024 : 0);
        expect_no_pool_left();
    }
}

TEST_P(Graphics, NothingToDescribe)
{
    setup_graphics(page);
    expect_blank();
    // Without any handle the size queries end both searches, so no buffer is requested.
    EXPECT_EQ(fw().count(su::ALLOCATE_POOL), 0);
}

} // namespace
