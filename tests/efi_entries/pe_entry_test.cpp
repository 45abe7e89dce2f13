// pe_image_entry's work after the clearing, against the simulated firmware
// in both widths: the refusals with their status and message, the boot
// page it builds, the command line from the load options, and the hand-on
// to the stub's main sequence (which here runs to the kernel jump).
#include "support/stub_main_fixture.h"

#include "efi/entry_points.h"
#include "sim/kernel_entry.h"
#include "sim/machine.h"
#include "sim/uefi_loaded_image.h"

namespace {

using namespace stub_main_test;

constexpr u64 INVALID_PARAMETER = 0x8000000000000002ull;
constexpr u64 NOT_FOUND = 0x800000000000000Eull;
constexpr u64 OUT_OF_RESOURCES = 0x8000000000000009ull;

class PeImageEntry : public StubMain {
protected:
    // Firmware memory up to 5 GiB, highest first: a page asked for without
    // a limit would lie above 4 GiB.
    void SetUp() override
    {
        StubMain::SetUp();
        e->fw.heap_top = 0x140000000;
    }
    su::loaded_image image;
    void with_options(const std::u16string& options)
    {
        su::loaded_image_config c;
        c.load_options = su::utf16_bytes(options, true);
        image = su::install_loaded_image(e->fw, c);
    }
    void run()
    {
        u64 handle = e->fw.image_handle(), table = e->fw.system_table();
        EXPECT_TRUE(sim::run_until_halt([handle, table] { pe_image_entry_body(handle, table); }));
    }
    // The page the entry allocated: what the kernel received in RSI.
    const boot_parameter_page& page() const { return *phys::ptr<boot_parameter_page>(e->jump_rsi()); }
};

TEST_P(PeImageEntry, BuildsItsPageAndHandsOnToTheStubMain)
{
    with_options(u"nokaslr root=/dev/vda");
    run();
    ASSERT_TRUE(e->jumped());
    EXPECT_EQ(stub_loaded_image, image.record);
    const boot_parameter_page& p = page();
    EXPECT_EQ(p.header.loader_id, 0x21);
    EXPECT_EQ(p.header.root_readonly, 1);
    EXPECT_EQ(p.header.requested_video_mode, 0xFFFF);
    EXPECT_EQ(p.header.ramdisk_max_address, 0x7FFFFFFFu);
    // Nothing of the image's own header: no signature, no version.
    EXPECT_EQ(load_le<u32>(p.header.header_magic), 0u);
    EXPECT_EQ(p.header.protocol_version, 0);
    u64 cmdline = cmdline_address(p);
    ASSERT_NE(cmdline, 0u);
    EXPECT_STREQ(phys::ptr<char>(cmdline), "nokaslr root=/dev/vda");
    if (!e->fw.is64()) {
        EXPECT_LE(e->jump_rsi() + 4096, 0x100000000ull) << "the page lies below 4 GiB on 32-bit firmware";
    } else {
        EXPECT_GE(e->jump_rsi(), 0x100000000ull) << "the fixture offers memory above 4 GiB";
    }
    EXPECT_FALSE(e->exit_call().called);
}

TEST_P(PeImageEntry, RefusesAWrongSystemTableSilently)
{
    with_options(u"");
    phys::write<u8>(e->fw.system_table(), 'X');
    run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, INVALID_PARAMETER);
    EXPECT_EQ(e->console(), "");
    EXPECT_EQ(e->fw.count(su::HANDLE_PROTOCOL), 0);
}

TEST_P(PeImageEntry, ReportsAMissingLoadedImage)
{
    e->fw.fail(su::HANDLE_PROTOCOL, NOT_FOUND);
    run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, NOT_FOUND);
    EXPECT_EQ(e->console(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
    EXPECT_EQ(e->fw.count(su::ALLOCATE_PAGES), 0);
}

TEST_P(PeImageEntry, GivesUpWithoutAPage)
{
    with_options(u"quiet");
    e->fw.fail(su::ALLOCATE_PAGES, OUT_OF_RESOURCES);
    run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, OUT_OF_RESOURCES);
    EXPECT_EQ(e->console(), "");
}

// No pool for the command line: the page goes back, and the firmware gets
// EFI_OUT_OF_RESOURCES whatever the pool said.
TEST_P(PeImageEntry, FreesThePageWhenNoCommandLineCanBeBuilt)
{
    with_options(u"quiet");
    e->fw.fail(su::ALLOCATE_POOL, NOT_FOUND);
    run();
    EXPECT_FALSE(e->jumped());
    EXPECT_EQ(e->exit_call().status, OUT_OF_RESOURCES);
    EXPECT_EQ(e->fw.count(su::FREE_PAGES), 1);
    for (auto& a : e->fw.allocations)
        EXPECT_TRUE(a.pool) << "pages left allocated at " << std::hex << a.start;
}

EFI_BOTH_WIDTHS(PeImageEntry);

} // namespace
