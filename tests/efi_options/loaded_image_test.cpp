// The simulated loaded-image protocol as the stub's readers see it, checked
// at the published layout's literal offsets in both widths.
#include <cstring>

#include <gtest/gtest.h>

#include "efi/loaded_image.h"
#include "support/efi_fixture.h"
#include "sim/machine.h"
#include "sim/uefi_loaded_image.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

class LoadedImage : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(LoadedImage);

TEST_P(LoadedImage, HandleProtocolGivesTheRecordWithItsFields)
{
    firmware_env env(GetParam());
    auto& fw = env.fw;
    su::loaded_image_config c;
    c.load_options = su::utf16_bytes(u"quiet", true);
    c.device_handle = 0x4242;
    c.file_path = su::file_path_node(u"\\EFI\\BOOT\\BOOTX64.EFI");
    auto end = su::device_path_end();
    c.file_path.insert(c.file_path.end(), end.begin(), end.end());
    su::loaded_image li = su::install_loaded_image(fw, c);

    u64 image = 0;
    efi_guid guid = efi::LOADED_IMAGE_PROTOCOL_GUID; // a local, as the stub passes GUIDs
    ASSERT_EQ(efi::handle_protocol(fw.image_handle(), &guid, &image), EFI_SUCCESS);
    EXPECT_EQ(image, li.record);
    bool wide = fw.is64();
    auto u32_at = [&](u64 off) { return phys::read<u32>(image + off); };
    // Pointer fields have the firmware's width; reading eight bytes in 32-bit mode would take in
    // the following field as well.
    auto ptr_at = [&](u64 off) { return wide ? phys::read<u64>(image + off) : phys::read<u32>(image + off); };
    // Offsets of the published layout: 64-bit / 32-bit.
    EXPECT_EQ(u32_at(0), 0x1000u);
    EXPECT_EQ(ptr_at(wide ? 0x10 : 0x08), fw.system_table());
    EXPECT_EQ(ptr_at(wide ? 0x18 : 0x0C), 0x4242u);
    EXPECT_EQ(ptr_at(wide ? 0x20 : 0x10), li.file_path);
    // The size takes four bytes in both widths. In 64-bit mode the pointer after it is aligned to
    // 8, which leaves padding at 0x34.
    EXPECT_EQ(u32_at(wide ? 0x30 : 0x18), 12u);
    EXPECT_EQ(ptr_at(wide ? 0x38 : 0x1C), li.options);

    EXPECT_EQ(efi::loaded_image_options_size(image), 12u) << "the padding after the size is not read";
    EXPECT_EQ(efi::loaded_image_options(image), li.options);
    EXPECT_EQ(efi::loaded_image_device_handle(image), 0x4242u);
    EXPECT_EQ(efi::loaded_image_file_path(image), li.file_path);
    // The 12 bytes are five letters and the zero unit that the true above added.
    EXPECT_EQ(std::memcmp(sim::host(li.options, 12), u"quiet", 12), 0);
    // The options end at an inaccessible page.
    EXPECT_FALSE(sim::is_mapped(li.options, 13));
    const u8* node = sim::host(li.file_path, 4);
    EXPECT_EQ(node[0], 4);
    EXPECT_EQ(node[1], 4);
    // The length is stored low byte first and includes the 4-byte header: 21 characters and a zero
    // unit give 4 + 44 = 48.
    EXPECT_EQ(node[2] | node[3] << 8, 4 + 2 * 22);
}

// A null address with a size of 40 is passed on as it is. The readers do not correct one from the
// other, so a caller must check both.
TEST_P(LoadedImage, NullOptionsKeepTheirSize)
{
    firmware_env env(GetParam());
    su::loaded_image_config c;
    c.options_size = 40;
    c.null_options = true;
    su::loaded_image li = su::install_loaded_image(env.fw, c);
    EXPECT_EQ(efi::loaded_image_options(li.record), 0u);
    EXPECT_EQ(efi::loaded_image_options_size(li.record), 40u);
}

// The record holds no pointers, so it does not depend on the width. Its 15 bytes are packed
// without padding: 4 of attributes, 2 of list length, 4 of description, the 4-byte end node and
// one byte of data.
TEST(LoadOptionRecord, BuiltAtItsLiteralOffsets)
{
    auto r = su::load_option_record(1, u"A", su::device_path_end(), {0xAB});
    std::vector<u8> expected = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0, 0xAB};
    EXPECT_EQ(r, expected);
}

} // namespace
