#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/command_line.h"
#include "efi/ramdisk.h"
#include "efi/stub_console.h"
#include "decompressor/stub_options.h"
#include "efi/tpm_log.h"
#include "support/efi_fixture.h"
#include "sim/machine.h"
#include "sim/uefi_files.h"
#include "sim/uefi_loaded_image.h"
#include "sim/uefi_tcg2.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

constexpr u64 ALL = ~0ull;
const su::guid TABLE_GUID = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    u32 x = 0x9E3779B9u * (seed + 1);
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = u8(x >> 16);
    }
    return v;
}

std::vector<u8> concat(std::initializer_list<const std::vector<u8>*> parts)
{
    std::vector<u8> all;
    for (auto* p : parts)
        all.insert(all.end(), p->begin(), p->end());
    return all;
}

// The firmware with the device-path service, the stub's flags at their
// entry values and an empty console.
struct ramdisk_env : firmware_env {
    su::device_paths paths{fw};
    explicit ramdisk_env(width w) : firmware_env(w)
    {
        opt_noinitrd = 0;
        opt_nochunk = 0;
        stub_log_threshold = 7;
    }
    ~ramdisk_env()
    {
        opt_noinitrd = 0;
        opt_nochunk = 0;
    }
    // The stub's loaded image: on device, with text as its load options,
    // ending in the zero unit firmware passes with them unless told not to.
    u64 loaded_image(u64 device, const std::u16string& text, bool terminated = true)
    {
        su::loaded_image_config c;
        c.load_options = su::utf16_bytes(text, terminated);
        c.device_handle = device;
        return su::install_loaded_image(fw, c).record;
    }
    std::vector<u8> memory(u64 address, u64 size) const
    {
        const u8* p = size ? sim::host(address, size) : nullptr;
        return std::vector<u8>(p, p + size);
    }
    // The published record, checked against the table the firmware holds.
    void expect_published(ramdisk_location* location, const std::vector<u8>& data) const
    {
        ASSERT_NE(location, nullptr);
        u64 table = fw.config_table(TABLE_GUID);
        ASSERT_NE(table, 0u);
        EXPECT_EQ(sim::host(table, 16), reinterpret_cast<u8*>(location));
        u64 base, size;
        std::memcpy(&base, sim::host(table, 8), 8);
        std::memcpy(&size, sim::host(table + 8, 8), 8);
        EXPECT_EQ(location->base, base);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(memory(base, size), data);
        const su::allocation* pages = fw.find_allocation(base);
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(pages->type, 2u) << "loader data";
        EXPECT_FALSE(pages->pool);
        const su::allocation* pool = fw.find_allocation(table);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->type, 2u);
        EXPECT_TRUE(pool->pool);
    }
    // Nothing left behind: no memory, no table.
    void expect_nothing_kept() const
    {
        EXPECT_TRUE(fw.allocations.empty()) << fw.allocations.size() << " allocations left";
        EXPECT_EQ(fw.config_table(TABLE_GUID), 0u);
    }
};

const std::string LOADED_BY_PATH = "EFI stub: Loaded initrd from OLVEK_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string LOADED_BY_OPTION = "EFI stub: Loaded initrd from command line option\r\n";
std::string failed(const char* status) { return std::string("EFI stub: ERROR: Failed to load initrd: ") + status + "\r\n"; }

class LoadFile2Road : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(LoadFile2Road);

TEST_P(LoadFile2Road, DataArrivesInLoaderPagesAndIsPublished)
{
    ramdisk_env env(GetParam());
    auto data = pattern(10000, 1);
    su::load_file2_device device(env.fw, env.paths, data);
    ramdisk_location* location = nullptr;
    EXPECT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    env.expect_published(location, data);
    EXPECT_EQ(env.fw.console_narrow(), LOADED_BY_PATH);

    // The fixed path: media/vendor node of 20 bytes with the GUID, then the end.
    const std::vector<u8> path = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
    ASSERT_EQ(env.paths.asked.size(), 1u);
    EXPECT_EQ(env.paths.asked[0], path);
    EXPECT_EQ(std::vector<u8>(ramdisk_device_path, ramdisk_device_path + 24), path);
    // A size query without a buffer, then the load; both given the rest of
    // the path after the matched node, with BootPolicy false.
    ASSERT_EQ(device.requests.size(), 2u);
    for (auto& r : device.requests) {
        EXPECT_EQ(r.file_path, (std::vector<u8>{0x7f, 0xff, 0x04, 0x00}));
        EXPECT_EQ(r.boot_policy, 0u);
    }
    EXPECT_EQ(device.requests[0].size_in, 0u);
    EXPECT_FALSE(device.requests[0].buffer);
    EXPECT_EQ(device.requests[1].size_in, data.size());
    EXPECT_TRUE(device.requests[1].buffer);
    // Three pages for 10000 bytes, once.
    ASSERT_EQ(env.fw.allocations.size(), 2u);
    EXPECT_EQ(env.fw.find_allocation(location->base)->pages, 3u);
}

// The RAM disk a loader handed over is measured into PCR 9 as the
// initrd event; the measurement is made after the load, over the data.
TEST_P(LoadFile2Road, MeasuredIntoPcr9)
{
    ramdisk_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    auto data = pattern(5000, 7);
    su::load_file2_device device(env.fw, env.paths, data);
    ramdisk_location* location = nullptr;
    ASSERT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    env.expect_published(location, data);
    EXPECT_EQ(env.fw.console_narrow(), LOADED_BY_PATH + "EFI stub: Measured initrd data into PCR 9\r\n");
    ASSERT_EQ(tpm.extends.size(), 1u);
    EXPECT_EQ(tpm.extends[0].data, data);
    const std::vector<u8>& event = tpm.extends[0].event;
    ASSERT_GE(event.size(), 26u);
    u32 pcr, tag;
    std::memcpy(&pcr, &event[10], 4);
    std::memcpy(&tag, &event[18], 4);
    EXPECT_EQ(pcr, 9u);
    EXPECT_EQ(tag, 0x8F3B22ECu);
}

// A measurement that fails is reported and the RAM disk still loads.
TEST_P(LoadFile2Road, FailedMeasurementDoesNotStopTheLoad)
{
    ramdisk_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    env.fw.fail(env.fw.member("Tcg2.HashLogExtendEvent"), su::DEVICE_ERROR);
    auto data = pattern(100, 8);
    su::load_file2_device device(env.fw, env.paths, data);
    ramdisk_location* location = nullptr;
    ASSERT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    env.expect_published(location, data);
    std::string console = env.fw.console_narrow();
    EXPECT_EQ(console.find("Measured initrd"), std::string::npos);
    EXPECT_NE(console.find("WARNING: Failed to measure data for event 0: 0x8000000000000007"), std::string::npos);
}

// An empty RAM disk is never measured, and is no failure (the simulated
// firmware finds no pages for a request of none).
TEST_P(LoadFile2Road, EmptyRamdiskIsNotMeasured)
{
    ramdisk_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    su::load_file2_device device(env.fw, env.paths, {});
    ramdisk_location* location = nullptr;
    EXPECT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    EXPECT_TRUE(tpm.extends.empty());
    EXPECT_EQ(env.fw.console_narrow().find("Measured"), std::string::npos);
}

TEST_P(LoadFile2Road, PagesLieBelowTheHardLimit)
{
    ramdisk_env env(GetParam());
    auto data = pattern(4096 * 2 + 1, 2);
    su::load_file2_device device(env.fw, env.paths, data);
    ramdisk_location* location = nullptr;
    ASSERT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, 0x2FFFFFFF, &location), EFI_SUCCESS);
    env.expect_published(location, data);
    EXPECT_LE(location->base + 3 * 4096 - 1, 0x2FFFFFFFu);
}

TEST_P(LoadFile2Road, NoinitrdLoadsNothing)
{
    ramdisk_env env(GetParam());
    su::load_file2_device device(env.fw, env.paths, pattern(100, 3));
    opt_noinitrd = 1;
    ramdisk_location* location = nullptr;
    EXPECT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);
    EXPECT_TRUE(env.fw.log.empty());
    EXPECT_EQ(env.fw.console_narrow(), "");
}

TEST_P(LoadFile2Road, NoDevicePathAndNoImageIsNoRamdisk)
{
    ramdisk_env env(GetParam());
    ramdisk_location* location = nullptr;
    EXPECT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);
    EXPECT_EQ(env.fw.console_narrow(), "");
    env.expect_nothing_kept();
}

// A device path with another vendor GUID is not the RAM disk's.
TEST_P(LoadFile2Road, OtherVendorPathIsNotMatched)
{
    ramdisk_env env(GetParam());
    su::guid other = TABLE_GUID;
    other[15] ^= 1;
    su::load_file2_device device(env.fw, env.paths, pattern(100, 4), su::vendor_media_path(other));
    ramdisk_location* location = nullptr;
    EXPECT_EQ(load_initial_ramdisk(0, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);
    EXPECT_TRUE(device.requests.empty());
    env.expect_nothing_kept();
}

// Each failure of the road: its message (or none) and its status, nothing
// kept, and the file options never tried.
struct path_failure {
    const char* name;
    std::function<void(ramdisk_env&, su::load_file2_device&)> arrange;
    efi_status status;
    std::string console;
};

TEST_P(LoadFile2Road, Failures)
{
    const path_failure cases[] = {
        {"SizeQueryAnswersSuccess", [](ramdisk_env&, su::load_file2_device& d) { d.size_query_status = su::SUCCESS; },
         EFI_LOAD_ERROR, failed("0x8000000000000001")},
        {"SizeQueryFails", [](ramdisk_env&, su::load_file2_device& d) { d.size_query_status = su::DEVICE_ERROR; },
         EFI_LOAD_ERROR, failed("0x8000000000000001")},
        {"LoadFails",
         [](ramdisk_env& e, su::load_file2_device&) { e.fw.fail_call(e.fw.member("LoadFile2.LoadFile"), 2, su::DEVICE_ERROR); },
         EFI_LOAD_ERROR, failed("0x8000000000000001")},
        // The data grew after the size query: the load answers with the
        // bigger size, which the pages cannot hold.
        {"DataGrewAfterQuery", [](ramdisk_env&, su::load_file2_device& d) { d.growth = pattern(5000, 9); },
         EFI_LOAD_ERROR, failed("0x8000000000000001")},
        // A load that reports success with more bytes than the buffer held.
        {"LoadOverstatesItsSize", [](ramdisk_env&, su::load_file2_device& d) { d.overstated_by = 1; },
         EFI_LOAD_ERROR, failed("0x8000000000000001")},
        {"LocateDevicePathOutOfResources",
         [](ramdisk_env& e, su::load_file2_device&) { e.fw.fail(e.fw.member("LocateDevicePath"), su::OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, failed("0x8000000000000009")},
        {"HandleProtocolUnsupported",
         [](ramdisk_env& e, su::load_file2_device&) { e.fw.fail(su::HANDLE_PROTOCOL, su::UNSUPPORTED); },
         EFI_UNSUPPORTED, failed("0x8000000000000003")},
        {"NoPagesOutOfResources",
         [](ramdisk_env& e, su::load_file2_device&) { e.fw.fail(su::ALLOCATE_PAGES, su::OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, failed("0x8000000000000009")},
        {"RecordPoolFails",
         [](ramdisk_env& e, su::load_file2_device&) { e.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, LOADED_BY_PATH + failed("0x8000000000000009")},
        {"TableInstallFails",
         [](ramdisk_env& e, su::load_file2_device&) { e.fw.fail(su::INSTALL_CONFIGURATION_TABLE, su::OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, LOADED_BY_PATH + failed("0x8000000000000009")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ramdisk_env env(GetParam());
        su::load_file2_device device(env.fw, env.paths, pattern(6000, 5));
        su::volume vol(env.fw);
        vol.files[u"a"] = {pattern(10, 6)};
        u64 image = env.loaded_image(vol.handle, u"initrd=a");
        c.arrange(env, device);
        ramdisk_location* location = nullptr;
        EXPECT_EQ(load_initial_ramdisk(image, 0x7FFFFFFF, ALL, &location), c.status);
        EXPECT_EQ(location, nullptr);
        EXPECT_EQ(env.fw.console_narrow(), c.console);
        env.expect_nothing_kept();
        EXPECT_TRUE(vol.opened.empty()) << "the file options were tried";
        EXPECT_EQ(env.fw.count("SimpleFileSystem.OpenVolume"), 0);
    }
}

// No pages for the offered RAM disk (NOT_FOUND): the "initrd=" files are
// the fallback on 64-bit firmware; on 32-bit firmware there is none.
TEST_P(LoadFile2Road, PagesNotFoundFallsBackToTheFiles)
{
    ramdisk_env env(GetParam());
    su::load_file2_device device(env.fw, env.paths, pattern(6000, 5));
    su::volume vol(env.fw);
    auto file = pattern(700, 6);
    vol.files[u"a"] = {file};
    u64 image = env.loaded_image(vol.handle, u"initrd=a");
    env.fw.fail(su::ALLOCATE_PAGES, su::NOT_FOUND);
    ramdisk_location* location = nullptr;
    EXPECT_EQ(load_initial_ramdisk(image, 0x7FFFFFFF, ALL, &location), EFI_SUCCESS);
    if (GetParam() == width::w64) {
        env.expect_published(location, file);
        EXPECT_EQ(env.fw.console_narrow(), LOADED_BY_OPTION);
    } else {
        EXPECT_EQ(location, nullptr);
        EXPECT_EQ(env.fw.console_narrow(), "");
        env.expect_nothing_kept();
        EXPECT_TRUE(vol.opened.empty());
    }
}

// ---- the "initrd=" files ----------------------------------------------------

class FileRoad : public testing::Test {
protected:
    ramdisk_env env{width::w64};
    su::volume vol{env.fw};
    ramdisk_location* location = nullptr;
    efi_status load(const std::u16string& options, u64 soft = 0x7FFFFFFF, u64 hard = ALL)
    {
        return load_initial_ramdisk(env.loaded_image(vol.handle, options), soft, hard, &location);
    }
};

TEST_F(FileRoad, TwoOptionsConcatenateInOrder)
{
    auto a = pattern(5000, 1), b = pattern(3333, 2);
    vol.files[u"boot\\a.img"] = {a};
    vol.files[u"boot\\b.img"] = {b};
    ASSERT_EQ(load(u"initrd=\\boot\\a.img initrd=/boot/b.img"), EFI_SUCCESS);
    env.expect_published(location, concat({&a, &b}));
    EXPECT_EQ(vol.opened, (std::vector<std::u16string>{u"boot\\a.img", u"boot\\b.img"}));
    EXPECT_EQ(vol.open_modes, (std::vector<u64>{1, 1}));
    EXPECT_EQ(vol.info_buffer_sizes, (std::vector<u64>{592, 592}));
    EXPECT_EQ(vol.open_handles(), 0) << "every file and the volume closed";
    EXPECT_EQ(env.fw.console_narrow(), LOADED_BY_OPTION);
    // The stub's pages are the area (three pages for 8333 bytes) and the record.
    EXPECT_EQ(env.fw.allocations.size(), 2u);
    EXPECT_EQ(env.fw.find_allocation(location->base)->pages, 3u);
}

TEST_F(FileRoad, ManyFilesByteExact)
{
    auto a = pattern(1, 1), b = pattern(4095, 2), c = pattern(8192, 3), d = pattern(0, 4), e = pattern(70001, 5);
    vol.files[u"a"] = {a};
    vol.files[u"b"] = {b};
    vol.files[u"c"] = {c};
    vol.files[u"d"] = {d};
    vol.files[u"e"] = {e};
    ASSERT_EQ(load(u"quiet initrd=a initrd=b\ninitrd=c initrd=d initrd=e root=x"), EFI_SUCCESS);
    env.expect_published(location, concat({&a, &b, &c, &d, &e}));
    EXPECT_EQ(vol.open_handles(), 0);
    EXPECT_EQ(env.fw.allocations.size(), 2u) << "areas outgrown were given back";
}

struct scan_case {
    const char* name;
    std::u16string options;
    std::vector<std::u16string> opened;
    bool terminated = true; // the options end in a zero unit, as from firmware
};

TEST_F(FileRoad, OptionScan)
{
    std::u16string long_name(255, u'n');
    const scan_case cases[] = {
        {"AtTheVeryEndIsNotFound", u"quiet initrd=", {}, false},
        // An empty path is no file, before the zero unit or a space.
        {"EmptyPathBeforeTheZeroUnit", u"quiet initrd=", {}},
        {"EmptyPathBeforeAWord", u"initrd= quiet", {}},
        {"EmptyPathBeforeAnotherOption", u"initrd= initrd=x", {u"x"}},
        {"OnlySlashesAreAnEmptyPath", u"initrd=// initrd=y", {u"y"}},
        {"InsideALongerWord", u"myinitrd=x", {u"x"}},
        {"SlashesTurnAndLeadingOnesGo", u"initrd=//\\/d/x", {u"d\\x"}},
        {"NulEndsThePath", std::u16string(u"initrd=x\0initrd=y", 17), {u"x", u"y"}},
        {"UnitsAfterTheOptionsAreNotRead", u"initrd=x", {u"x"}, false},
        // 255 units make the path; the scan goes on right after them.
        {"LongNameCutAt255", u"initrd=" + long_name + u"initrd=x", {long_name, u"x"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ramdisk_env e(width::w64);
        su::volume v(e.fw);
        v.files[u"x"] = {pattern(3, 1)};
        v.files[u"y"] = {pattern(3, 2)};
        v.files[u"d\\x"] = {pattern(3, 3)};
        v.files[long_name] = {pattern(3, 4)};
        ramdisk_location* loc = nullptr;
        EXPECT_EQ(load_initial_ramdisk(e.loaded_image(v.handle, c.options, c.terminated), 0x7FFFFFFF, ALL, &loc),
                  EFI_SUCCESS);
        EXPECT_EQ(v.opened, c.opened);
        EXPECT_EQ(loc != nullptr, !c.opened.empty());
        EXPECT_EQ(v.open_handles(), 0);
    }
}

// Only empty files: the loader answers EFI_NOT_READY, and there is no RAM
// disk and no table.
TEST_F(FileRoad, OnlyEmptyFilesGiveNoRamdisk)
{
    vol.files[u"e1"] = {};
    vol.files[u"e2"] = {};
    u64 base = 1, size = 1;
    const u16 name[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    EXPECT_EQ(load_files_from_option(env.loaded_image(vol.handle, u"initrd=e1 initrd=e2"), name, 14, 0x7FFFFFFF, ALL,
                                     &base, &size),
              EFI_NOT_READY);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vol.opened.size(), 2u);
    EXPECT_EQ(vol.open_handles(), 0);

    EXPECT_EQ(load(u"initrd=e1 initrd=e2"), EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);
    env.expect_nothing_kept();
    EXPECT_EQ(env.fw.count(su::ALLOCATE_PAGES), 0);
}

TEST_F(FileRoad, NullOutputsAreInvalid)
{
    u64 v = 0;
    const u16 name[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    u64 image = env.loaded_image(vol.handle, u"initrd=x");
    EXPECT_EQ(load_files_from_option(image, name, 14, 0, ALL, nullptr, &v), EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_from_option(image, name, 14, 0, ALL, &v, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(env.fw.log.empty());
}

// Two files of 3000 and 1000 bytes share one page: one allocation.
TEST_F(FileRoad, SecondFileInTheSlackNeedsNoNewArea)
{
    auto a = pattern(3000, 1), b = pattern(1000, 2);
    vol.files[u"a"] = {a};
    vol.files[u"b"] = {b};
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    env.expect_published(location, concat({&a, &b}));
    EXPECT_EQ(env.fw.count(su::ALLOCATE_PAGES), 1);
    EXPECT_EQ(env.fw.count(su::FREE_PAGES), 0);
}

// Growing moves what was read: the old area is freed with its own pages.
TEST_F(FileRoad, AreaGrowsByReallocation)
{
    auto a = pattern(4096, 1), b = pattern(1, 2);
    vol.files[u"a"] = {a};
    vol.files[u"b"] = {b};
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    env.expect_published(location, concat({&a, &b}));
    EXPECT_EQ(env.fw.count(su::ALLOCATE_PAGES), 2);
    ASSERT_EQ(env.fw.count(su::FREE_PAGES), 1);
    for (auto& c : env.fw.log)
        if (c.which == su::FREE_PAGES) {
            EXPECT_EQ(c.args[1], 1u);
            EXPECT_EQ(c.status, su::SUCCESS);
        }
    EXPECT_EQ(env.fw.find_allocation(location->base)->pages, 2u);
}

TEST_F(FileRoad, ReadsInMegabytePiecesUnlessNochunk)
{
    auto big = pattern(0x280000, 7);
    vol.files[u"big"] = {big};
    ASSERT_EQ(load(u"initrd=big"), EFI_SUCCESS);
    env.expect_published(location, big);
    EXPECT_EQ(vol.read_requests, (std::vector<u64>{0x100000, 0x100000, 0x80000}));

    ramdisk_env e(width::w64);
    su::volume v(e.fw);
    v.files[u"big"] = {big};
    opt_nochunk = 1;
    ramdisk_location* loc = nullptr;
    ASSERT_EQ(load_initial_ramdisk(e.loaded_image(v.handle, u"initrd=big"), 0x7FFFFFFF, ALL, &loc), EFI_SUCCESS);
    e.expect_published(loc, big);
    EXPECT_EQ(v.read_requests, (std::vector<u64>{0x280000}));
}

// A firmware that hands back fewer bytes per call than asked: the reads go
// on from where the last one ended.
TEST_F(FileRoad, ShortReadsContinue)
{
    auto a = pattern(0x180000, 8);
    vol.files[u"a"] = {a};
    vol.files[u"a"].piece = 0x30000;
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    env.expect_published(location, a);
    ASSERT_EQ(vol.read_requests.size(), 8u);
    EXPECT_EQ(vol.read_requests[0], 0x100000u);
    EXPECT_EQ(vol.read_requests[1], 0x100000u);
    EXPECT_EQ(vol.read_requests[7], 0x30000u);
}

// The soft limit first; only EFI_OUT_OF_RESOURCES sends the allocation to
// the hard limit.
TEST_F(FileRoad, SoftLimitThenHardLimit)
{
    auto a = pattern(100, 1);
    vol.files[u"a"] = {a};
    auto highest = [](const su::firmware& fw) {
        std::vector<u64> h; // the preset address of each granted call
        for (auto& c : fw.log)
            if (c.which == su::ALLOCATE_PAGES && c.status == su::SUCCESS)
                h.push_back(c.args.back());
        return h;
    };
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(highest(env.fw), (std::vector<u64>{0x7FFFFFFF}));

    ramdisk_env e(width::w64);
    su::volume v(e.fw);
    v.files[u"a"] = {a};
    e.fw.fail(su::ALLOCATE_PAGES, su::OUT_OF_RESOURCES);
    ramdisk_location* loc = nullptr;
    ASSERT_EQ(load_initial_ramdisk(e.loaded_image(v.handle, u"initrd=a"), 0x7FFFFFFF, ALL, &loc), EFI_SUCCESS);
    e.expect_published(loc, a);
    EXPECT_EQ(e.fw.count(su::ALLOCATE_PAGES), 2);
    EXPECT_EQ(highest(e.fw), (std::vector<u64>{ALL}));
}

TEST_F(FileRoad, OtherAllocationFailureIsNotRetried)
{
    vol.files[u"a"] = {pattern(100, 1)};
    env.fw.fail(su::ALLOCATE_PAGES, su::NOT_FOUND);
    EXPECT_EQ(load(u"initrd=a"), EFI_NOT_FOUND);
    EXPECT_EQ(env.fw.count(su::ALLOCATE_PAGES), 1);
    EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Failed to allocate memory for files\r\n" +
                                           failed("0x800000000000000e"));
    env.expect_nothing_kept();
    EXPECT_EQ(vol.open_handles(), 0);
}

// Soft and hard limit equal: straight to the hard limit.
TEST_F(FileRoad, EqualLimitsAllocateOnce)
{
    vol.files[u"a"] = {pattern(100, 1)};
    ASSERT_EQ(load(u"initrd=a", 0x3FFFFFFF, 0x3FFFFFFF), EFI_SUCCESS);
    ASSERT_EQ(env.fw.count(su::ALLOCATE_PAGES), 1);
    for (auto& c : env.fw.log)
        if (c.which == su::ALLOCATE_PAGES) {
            EXPECT_EQ(c.args.back(), 0x3FFFFFFFu);
        }
}

// Each failure of the file loader after a first file was read: its own
// message, then the RAM-disk message; every page and pool given back, the
// volume and the files closed, no table.
struct file_failure {
    const char* name;
    std::function<void(ramdisk_env&, su::volume&)> arrange;
    efi_status status;
    std::string messages;
};

TEST_F(FileRoad, FailuresCleanUp)
{
    const file_failure cases[] = {
        {"MissingFile", [](ramdisk_env&, su::volume& v) { v.files.erase(u"b"); }, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: b\r\n" + failed("0x800000000000000e")},
        {"InfoFails", [](ramdisk_env&, su::volume& v) { v.files[u"b"].info_status = su::DEVICE_ERROR; },
         su::DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n" + failed("0x8000000000000007")},
        {"ReadFails", [](ramdisk_env&, su::volume& v) { v.files[u"b"].failing_read = 2; }, su::DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n" + failed("0x8000000000000007")},
        // The file ends before its reported size: a read of no bytes.
        {"FileShorterThanReported", [](ramdisk_env&, su::volume& v) { v.files[u"b"].reported_size = 0x181000; },
         EFI_END_OF_FILE, "EFI stub: ERROR: Failed to read file\r\n" + failed("0x800000000000001f")},
        {"ReadAnswersMoreThanAsked", [](ramdisk_env&, su::volume& v) { v.files[u"b"].overread = 1; }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\r\n" + failed("0x8000000000000001")},
        {"NoMemoryToGrow", [](ramdisk_env& e, su::volume&) { e.fw.fail_call(su::ALLOCATE_PAGES, 2, su::NOT_FOUND); },
         EFI_NOT_FOUND, "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failed("0x800000000000000e")},
        // A size that would wrap the running total is refused before any
        // allocation is asked for.
        {"TotalWouldWrap", [](ramdisk_env&, su::volume& v) { v.files[u"b"].reported_size = ~0ull - 4096; },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failed("0x8000000000000009")},
        {"RecordPoolFails", [](ramdisk_env& e, su::volume&) { e.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, LOADED_BY_OPTION + failed("0x8000000000000009")},
        {"TableInstallFails",
         [](ramdisk_env& e, su::volume&) { e.fw.fail(su::INSTALL_CONFIGURATION_TABLE, su::OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, LOADED_BY_OPTION + failed("0x8000000000000009")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ramdisk_env e(width::w64);
        su::volume v(e.fw);
        v.files[u"a"] = {pattern(5000, 1)};
        v.files[u"b"] = {pattern(0x180000, 2)};
        c.arrange(e, v);
        ramdisk_location* loc = nullptr;
        EXPECT_EQ(load_initial_ramdisk(e.loaded_image(v.handle, u"initrd=a initrd=b"), 0x7FFFFFFF, ALL, &loc),
                  c.status);
        EXPECT_EQ(loc, nullptr);
        EXPECT_EQ(e.fw.console_narrow(), c.messages);
        e.expect_nothing_kept();
        EXPECT_EQ(v.open_handles(), 0);
        for (auto& call : e.fw.log)
            if (call.which == su::FREE_PAGES || call.which == su::FREE_POOL) {
                EXPECT_EQ(call.status, su::SUCCESS) << "freed with the size it was allocated with";
            }
    }
}

// The volume of the image's own device: no file system there, or no
// volume to open, ends before any file is opened.
TEST_F(FileRoad, VolumeFailures)
{
    struct volume_case {
        const char* name;
        bool wrong_device;
        u64 open_status;
        efi_status status;
        std::string messages;
    };
    const volume_case cases[] = {
        // HandleProtocol's EFI_UNSUPPORTED reads as "no file road here": the
        // boot goes on without a RAM disk after the loader's own message.
        {"NoFileSystemOnTheDevice", true, su::SUCCESS, EFI_SUCCESS, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"FileSystemLookupFails", false, su::SUCCESS, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n" + failed("0x8000000000000009")},
        {"VolumeDoesNotOpen", false, su::DEVICE_ERROR, su::DEVICE_ERROR,
         "EFI stub: ERROR: Failed to open volume\r\n" + failed("0x8000000000000007")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ramdisk_env e(width::w64);
        su::volume v(e.fw);
        v.files[u"a"] = {pattern(10, 1)};
        v.open_volume_status = c.open_status;
        if (c.status == EFI_OUT_OF_RESOURCES)
            e.fw.fail(su::HANDLE_PROTOCOL, su::OUT_OF_RESOURCES);
        u64 device = c.wrong_device ? e.fw.install_protocol(0, su::DEVICE_PATH_PROTOCOL, 0) : v.handle;
        ramdisk_location* loc = nullptr;
        EXPECT_EQ(load_initial_ramdisk(e.loaded_image(device, u"initrd=a"), 0x7FFFFFFF, ALL, &loc), c.status);
        EXPECT_EQ(e.fw.console_narrow(), c.messages);
        EXPECT_TRUE(v.opened.empty());
        e.expect_nothing_kept();
    }
}

TEST_F(FileRoad, NoOptionNoRamdiskNoVolume)
{
    vol.files[u"a"] = {pattern(10, 1)};
    EXPECT_EQ(load(u"quiet root=/dev/x"), EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);
    EXPECT_EQ(env.fw.count("SimpleFileSystem.OpenVolume"), 0);
    EXPECT_EQ(env.fw.console_narrow(), "");
    env.expect_nothing_kept();

    EXPECT_EQ(load(u""), EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);

    // A size with a null pointer: no options, nothing read.
    su::loaded_image_config c;
    c.load_options = su::utf16_bytes(u"initrd=a");
    c.null_options = true;
    c.device_handle = vol.handle;
    EXPECT_EQ(load_initial_ramdisk(su::install_loaded_image(env.fw, c).record, 0x7FFFFFFF, ALL, &location),
              EFI_SUCCESS);
    EXPECT_EQ(location, nullptr);
    EXPECT_TRUE(vol.opened.empty());
}

// Firmware that passes a whole boot-option record: the options are its
// optional data, with the firmware-bug warnings first.
TEST_F(FileRoad, BootOptionRecordIsUnwrapped)
{
    auto a = pattern(2000, 3);
    vol.files[u"a"] = {a};
    load_option_warned_descriptor = 0;
    load_option_warned_workaround = 0;
    std::vector<u8> path = su::file_path_node(u"\\EFI\\BOOT\\BOOTX64.EFI");
    std::vector<u8> end = su::device_path_end();
    path.insert(path.end(), end.begin(), end.end());
    su::loaded_image_config c;
    // The description holds an option of its own that must not be read.
    c.load_options = su::load_option_record(1, u"initrd=b", path, su::utf16_bytes(u"initrd=a"));
    c.device_handle = vol.handle;
    ASSERT_EQ(load_initial_ramdisk(su::install_loaded_image(env.fw, c).record, 0x7FFFFFFF, ALL, &location),
              EFI_SUCCESS);
    env.expect_published(location, a);
    EXPECT_EQ(vol.opened, (std::vector<std::u16string>{u"a"}));
    EXPECT_EQ(env.fw.console_narrow(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n" +
                  LOADED_BY_OPTION);
}

// Behind an odd-sized device-path node the optional data, and so every
// unit of the options, lies at an odd address.
TEST_F(FileRoad, OptionsAtAnOddAddress)
{
    auto a = pattern(700, 6);
    vol.files[u"boot\\a"] = {a};
    std::vector<u8> paths = su::device_path_node(1, 4, {0xAA}); // vendor node of 5 bytes
    std::vector<u8> end = su::device_path_end();
    paths.insert(paths.end(), end.begin(), end.end());
    su::loaded_image_config c;
    c.load_options = su::load_option_record(1, u"X", paths, su::utf16_bytes(u"initrd= initrd=/boot/a", true));
    c.load_options.push_back(0x20); // an even record: its data at an odd host address
    c.device_handle = vol.handle;
    ASSERT_EQ(load_initial_ramdisk(su::install_loaded_image(env.fw, c).record, 0x7FFFFFFF, ALL, &location),
              EFI_SUCCESS);
    env.expect_published(location, a);
    EXPECT_EQ(vol.opened, (std::vector<std::u16string>{u"boot\\a"}));
}

// A load-file-2 RAM disk wins over "initrd=" files.
// Files named in the load options are not measured.
TEST_F(FileRoad, FilesAreNotMeasured)
{
    su::tcg2_protocol tpm(env.fw);
    auto a = pattern(5000, 1);
    vol.files[u"a"] = {a};
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    env.expect_published(location, a);
    EXPECT_TRUE(tpm.extends.empty());
    EXPECT_EQ(env.fw.console_narrow(), LOADED_BY_OPTION);
}

TEST_F(FileRoad, LoadFile2IsPreferred)
{
    auto served = pattern(300, 1);
    su::load_file2_device device(env.fw, env.paths, served);
    vol.files[u"a"] = {pattern(10, 2)};
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    env.expect_published(location, served);
    EXPECT_TRUE(vol.opened.empty());
}

} // namespace
