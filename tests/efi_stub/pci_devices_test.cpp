/*
 * Exercises the stub's PCI work on simulated firmware in both pointer widths: stopping device DMA,
 * and copying option ROMs and device properties into records for the kernel. The two collecting
 * calls append to the boot data chain that starts in the parameter page, so their tests map a
 * page, often link a loader's record first, run the call and walk the chain at literal offsets.
 * Console text and the allocations left behind are checked too, since a record that is not linked
 * has to be freed. Devices, failures and options have to be in place before the call.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "arch/x86/physmem.h"
#include "decompressor/stub_options.h"
#include "efi/memory_services.h"
#include "efi/pci_devices.h"
#include "support/efi_fixture.h"
#include "sim/machine.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

// The option-ROM record at the offsets the kernel reads.
static_assert(offsetof(pci_rom_record, vendor) == 0x10);
static_assert(offsetof(pci_rom_record, devid) == 0x12);
static_assert(offsetof(pci_rom_record, rom_size) == 0x18);
static_assert(offsetof(pci_rom_record, segment) == 0x20);
static_assert(offsetof(pci_rom_record, bus) == 0x28);
static_assert(offsetof(pci_rom_record, device) == 0x30);
static_assert(offsetof(pci_rom_record, function) == 0x38);

class PciDevices : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(PciDevices);

su::pci_device device(u64 bus, u16 klass, u16 command = 0x7)
{
    // The class is the base class in the high byte and the subclass in the low one: 0x0300 is a
    // VGA display, 0x0200 an Ethernet controller, 0x0604 a PCI-to-PCI bridge. The default command
    // 0x7 turns on I/O, memory and bus mastering, the last being bit 0x4.
    su::pci_device d;
    d.bus = bus;
    d.device = 3;
    d.klass = klass;
    d.command = command;
    return d;
}

TEST_P(PciDevices, QuiesceDisconnectsOffBusZeroAndStopsBridges)
{
    firmware_env env(GetParam());
    auto& fw = env.fw;
    size_t vga2 = fw.add_pci_device(device(2, 0x0300));
    size_t net2 = fw.add_pci_device(device(2, 0x0200));
    size_t net0 = fw.add_pci_device(device(0, 0x0200));
    size_t bridge0 = fw.add_pci_device(device(0, 0x0604, 0x7));
    // Command 0x3 has bus mastering already off, which makes this the case where a write would be
    // needless.
    size_t bridge_idle = fw.add_pci_device(device(1, 0x0604, 0x3));
    quiesce_pci_dma();
    std::vector<u64> disconnected;
    for (auto& [c, d, ch] : fw.disconnects) {
        // A zero driver and a zero child ask the firmware to disconnect all drivers from the
        // controller, not a chosen one.
        EXPECT_EQ(d, 0u);
        EXPECT_EQ(ch, 0u);
        disconnected.push_back(c);
    }
    // The idle bridge sits off bus 0 and is not a display: disconnected too.
    EXPECT_EQ(disconnected, (std::vector<u64>{fw.pci[net2].handle, fw.pci[bridge_idle].handle}));
    // A display is spared even off bus 0, so it is neither disconnected nor written to.
    EXPECT_TRUE(fw.pci[vga2].writes.empty());
    // An ordinary device on bus 0 is left alone by both steps: it is not disconnected, and it is
    // not a bridge.
    EXPECT_TRUE(fw.pci[net0].writes.empty());
    // The bridge gets one 16-bit write to the command register at offset 4, with bus mastering
    // cleared and the other bits kept: 0x7 becomes 0x3.
    EXPECT_EQ(fw.pci[bridge0].writes, (std::vector<std::pair<u32, u16>>{{4, 0x3}}));
    EXPECT_TRUE(fw.pci[bridge_idle].writes.empty());
    EXPECT_TRUE(fw.allocations.empty()) << "the handle list goes back";
}

TEST_P(PciDevices, QuiesceMessages)
{
    {
        // Each block has its own firmware, so the console starts empty and the comparison sees the
        // text of one case.
        firmware_env env(GetParam());
        quiesce_pci_dma(); // no PCI device: silent
        EXPECT_EQ(env.fw.console_narrow(), "");
    }
    {
        firmware_env env(GetParam());
        // Finding no device at all is silent, while another failure of the lookup is reported.
        env.fw.fail(su::LOCATE_HANDLE, su::INVALID_PARAMETER);
        quiesce_pci_dma();
        EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n");
    }
    {
        firmware_env env(GetParam());
        auto d = device(0, 0x0604);
        d.fail_writes = true;
        env.fw.add_pci_device(d);
        quiesce_pci_dma();
        EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    }
    {
        firmware_env env(GetParam());
        env.fw.add_pci_device(device(0, 0x0604));
        // The handle list needs a pool allocation. Without it the bridge cannot be reached, and
        // the call reports this and returns.
        env.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
        quiesce_pci_dma();
        EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
    }
}

TEST_P(PciDevices, QuiesceRunsBeforeTheFinalMapWhenAsked)
{
    firmware_env env(GetParam());
    env.fw.add_pci_device(device(2, 0x0200));
    env.fw.base_map = {{7, 0x100000, 4, 0}};
    opt_disable_early_pci_dma = 1;
    boot_parameter_page page{};
    sim::map_host_object(&page, sizeof page);
    // The initialisers go by position, the page first and then the firmware block inside it, so
    // the order has to match the structure.
    exit_priv priv{phys::address_of(&page), phys::address_of(&page.firmware)};
    EXPECT_EQ(exit_boot(&page, env.fw.image_handle(), &priv), EFI_SUCCESS);
    // This fixture has no TearDown, so the global is put back by hand. The check above it is an
    // EXPECT, because a fatal one would leave the test early with the option still set.
    opt_disable_early_pci_dma = 0;
    size_t disconnect = 0, last_map = 0;
    for (size_t i = 0; i < env.fw.log.size(); i++) {
        if (env.fw.log[i].which == su::DISCONNECT_CONTROLLER)
            disconnect = i;
        if (env.fw.log[i].which == su::GET_MEMORY_MAP)
            last_map = i;
    }
    // The index stays 0 if no disconnect was logged. A real one cannot be at 0, as the handles
    // have to be located first.
    EXPECT_GT(disconnect, 0u);
    // Disconnecting drivers can free or allocate memory, which changes the map and makes its key
    // stale, so it has to come before the last GetMemoryMap.
    EXPECT_LT(disconnect, last_map);
}

std::vector<u8> rom_bytes(size_t n, u8 seed)
{
    std::vector<u8> r(n);
    // The step of 7 is odd, so 256 bytes pass before the pattern repeats, and a shifted copy does
    // not match. Seed 1 gives 1, 8, 15. Different seeds tell one ROM from another.
    for (size_t i = 0; i < n; i++)
        r[i] = u8(seed + i * 7);
    return r;
}

TEST_P(PciDevices, OptionRomsFollowTheLoadersRecordsInHandleOrder)
{
    firmware_env env(GetParam());
    auto a = device(1, 0x0300);
    a.vendor = 0x1AF4;
    a.devid = 0x1050;
    a.segment = 0;
    a.device = 2;
    a.function = 1;
    a.rom = rom_bytes(0x10000, 1);
    auto b = device(0, 0x0200);
    b.rom = rom_bytes(0x800, 9);
    auto none = device(0, 0x0200);
    auto too_big = device(0, 0x0200);
    too_big.rom = rom_bytes(16, 3);
    // The device claims one byte more than 16 MiB while holding 16 bytes, so the size check has to
    // reject it before the copy.
    too_big.rom_size = 0x1000001;
    env.fw.add_pci_device(a);
    env.fw.add_pci_device(none);
    env.fw.add_pci_device(too_big);
    // The two devices that give no record sit between the two that do, so the chain has to skip
    // over them without a gap.
    env.fw.add_pci_device(b);
    boot_parameter_page page{};
    sim::map_host_object(&page, sizeof page);
    u64 loader = env.fw.firmware_pool(16);
    phys::write<u32>(loader + 8, 0x55);
    page.header.boot_data_head = loader;
    collect_pci_option_roms(&page);

    // The first ROM is reached through the loader's record, whose place at the head is kept. The
    // second hangs off the first and ends the chain.
    u64 first = phys::read<u64>(loader);
    ASSERT_NE(first, 0u);
    u64 second = phys::read<u64>(first);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(phys::read<u64>(second), 0u);
    EXPECT_EQ(phys::read<u32>(first + 0x08), 3u);
    // The length leaves out the 16-byte record header but counts the 0x30 bytes of fields before
    // the image: 0x10000 + 0x30. The image itself therefore starts at 0x10 + 0x30 = 0x40.
    EXPECT_EQ(phys::read<u32>(first + 0x0C), 0x10030u);
    EXPECT_EQ(phys::read<u16>(first + 0x10), 0x1AF4u);
    EXPECT_EQ(phys::read<u16>(first + 0x12), 0x1050u);
    // These four bytes lie between devid and rom_size and belong to neither, and they have to be
    // zero rather than whatever the pool held.
    EXPECT_EQ(phys::read<u32>(first + 0x14), 0u);
    EXPECT_EQ(phys::read<u64>(first + 0x18), 0x10000u);
    EXPECT_EQ(phys::read<u64>(first + 0x28), 1u);
    EXPECT_EQ(phys::read<u64>(first + 0x30), 2u);
    EXPECT_EQ(phys::read<u64>(first + 0x38), 1u);
    EXPECT_EQ(std::memcmp(phys::map(first + 0x40, 0x10000), a.rom.data(), 0x10000), 0);
    EXPECT_EQ(phys::read<u32>(second + 0x0C), 0x830u);
    EXPECT_EQ(std::memcmp(phys::map(second + 0x40, 0x800), b.rom.data(), 0x800), 0);
    EXPECT_EQ(env.fw.console_narrow(), "");
}

// The walkers accept 4096 records: behind a loader's 4095 the first ROM
// still fits, the second is dropped and given back.
TEST_P(PciDevices, OptionRomsStopAtTheChainBound)
{
    firmware_env env(GetParam());
    auto a = device(0, 0x0300);
    a.rom = rom_bytes(64, 1);
    auto b = device(0, 0x0200);
    b.rom = rom_bytes(64, 2);
    env.fw.add_pci_device(a);
    env.fw.add_pci_device(b);
    boot_parameter_page page{};
    sim::map_host_object(&page, sizeof page);
    u64 last = efi_test::loader_chain(env.fw, page, 4095);
    // A full chain does not halt here, unlike for the memory map, because the kernel can start
    // without an option ROM.
    EXPECT_FALSE(sim::run_until_halt([&] { collect_pci_option_roms(&page); }));
    u64 rom = phys::read<u64>(last);
    ASSERT_NE(rom, 0u);
    EXPECT_EQ(phys::read<u32>(rom + 8), 3u);
    EXPECT_EQ(phys::read<u64>(rom), 0u) << "nothing behind the 4096th record";
    EXPECT_EQ(std::memcmp(phys::map(rom + 0x40, 64), a.rom.data(), 64), 0);
    EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Boot data chain full, option ROM dropped\r\n");
    // The one allocation left is the linked record, which now belongs to the kernel. The chain
    // built for the loader is not counted.
    ASSERT_EQ(env.fw.allocations.size(), 1u) << "the dropped record and the list go back";
    EXPECT_EQ(env.fw.allocations[0].start, rom);
}

TEST_P(PciDevices, DevicePropertiesStopAtTheChainBound)
{
    for (u32 records : {4095u, 4096u}) {
        SCOPED_TRACE(records);
        firmware_env env(GetParam());
        env.fw.set_vendor(u"Apple");
        env.fw.add_device_properties(0x10000, {1, 2, 3});
        boot_parameter_page page{};
        sim::map_host_object(&page, sizeof page);
        u64 last = efi_test::loader_chain(env.fw, page, records);
        // As with option ROMs, running into the bound costs the record and prints a message but
        // must not stop the boot.
        EXPECT_FALSE(sim::run_until_halt([&] { collect_device_properties(&page); }));
        u64 r = phys::read<u64>(last);
        // The new record makes 4096 in the first round, the last count accepted. In the second it
        // would be the 4097th, so the loader's last record has to keep a next address of zero.
        if (records == 4095) {
            ASSERT_NE(r, 0u);
            EXPECT_EQ(phys::read<u32>(r + 8), 5u);
            EXPECT_EQ(env.fw.console_narrow(), "");
            EXPECT_EQ(env.fw.allocations.size(), 1u);
        } else {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Boot data chain full, properties dropped\r\n");
            EXPECT_TRUE(env.fw.allocations.empty()) << "the record goes back";
        }
    }
}

TEST_P(PciDevices, OptionRomOfExactlySixteenMiBIsCopied)
{
    firmware_env env(GetParam());
    auto d = device(0, 0x0300);
    // 0x1000000 bytes is the largest size taken. The device with 0x1000001 in the ROM order test
    // is the first one refused.
    d.rom = rom_bytes(0x1000000, 5);
    env.fw.add_pci_device(d);
    boot_parameter_page page{};
    sim::map_host_object(&page, sizeof page);
    collect_pci_option_roms(&page);
    u64 r = page.header.boot_data_head;
    ASSERT_NE(r, 0u);
    EXPECT_EQ(phys::read<u32>(r + 0x0C), 0x1000030u);
    // The last byte of the image sits at 0x40 + 0xFFFFFF, so a copy that stops one byte short is
    // caught.
    EXPECT_EQ(phys::read<u8>(r + 0x40 + 0xFFFFFF), d.rom.back());
}

TEST_P(PciDevices, OptionRomFailuresSkipTheDevice)
{
    struct Case {
        // failing_read is the configuration space offset whose read fails: 0x00 holds the vendor
        // and 0x02 the device id. The last row uses 0xFF to leave both reads working, so that the
        // failed location query is what drops the device, without a message.
        u32 failing_read;
        bool location;
        const char* message;
    } cases[] = {
        {0x00, false, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {0x02, false, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {0xFF, true, ""},
    };
    for (auto c : cases) {
        firmware_env env(GetParam());
        auto d = device(0, 0x0300);
        d.rom = rom_bytes(64, 1);
        d.failing_reads = {c.failing_read};
        d.fail_location = c.location;
        env.fw.add_pci_device(d);
        boot_parameter_page page{};
        sim::map_host_object(&page, sizeof page);
        collect_pci_option_roms(&page);
        // By the time these steps fail a record has been allocated, so it must be freed and not
        // linked half filled.
        EXPECT_EQ(page.header.boot_data_head, 0u);
        EXPECT_EQ(env.fw.console_narrow(), c.message);
        EXPECT_TRUE(env.fw.allocations.empty()) << "record and list given back";
    }
}

TEST_P(PciDevices, DeviceProperties)
{
    struct Case {
        // The vendor has to match in full, so a longer string and a shorter one are both passed
        // over without a message. growth holds bytes that the firmware adds after the size query,
        // so the first buffer is too small: 3 bytes become 7, and the record has to be made again.
        const char16_t* vendor;
        u64 version;
        std::vector<u8> blob, growth;
        u64 copy_status;
        bool record;
        const char* message;
    } cases[] = {
        {u"Apple", 0x10000, {1, 2, 3, 4, 5}, {}, su::SUCCESS, true, ""},
        {u"Apple", 0x10000, {1, 2, 3}, {4, 5, 6, 7}, su::SUCCESS, true, ""},
        {u"Apple Inc.", 0x10000, {1, 2, 3}, {}, su::SUCCESS, false, ""},
        {u"Appl", 0x10000, {1, 2, 3}, {}, su::SUCCESS, false, ""},
        {u"Apple", 0x20000, {1, 2, 3}, {}, su::SUCCESS, false, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {u"Apple", 0x10000, {}, {}, su::SUCCESS, false, ""},
        // get_all failing on the copy: no record of a blob never delivered.
        {u"Apple", 0x10000, {1, 2, 3}, {}, su::ERR | 7, false, ""},
    };
    for (auto& c : cases) {
        firmware_env env(GetParam());
        env.fw.set_vendor(c.vendor);
        env.fw.add_device_properties(c.version, c.blob, c.growth);
        env.fw.properties_copy_status = c.copy_status;
        boot_parameter_page page{};
        sim::map_host_object(&page, sizeof page);
        // A record already on the chain lets the test see whether something was linked after it,
        // by reading its next address.
        u64 loader = env.fw.firmware_pool(16);
        page.header.boot_data_head = loader;
        collect_device_properties(&page);
        u64 r = phys::read<u64>(loader);
        EXPECT_EQ(r != 0, c.record);
        EXPECT_EQ(env.fw.console_narrow(), c.message);
        if (!c.record) {
            // The loader's own record is not counted among the allocations, so an empty list means
            // the stub kept nothing.
            EXPECT_TRUE(env.fw.allocations.empty());
            continue;
        }
        // The expected payload is the blob as it stands after growing, not as it was when its size
        // was first asked.
        std::vector<u8> blob = c.blob;
        blob.insert(blob.end(), c.growth.begin(), c.growth.end());
        EXPECT_EQ(phys::read<u32>(r + 8), 5u);
        EXPECT_EQ(phys::read<u32>(r + 12), blob.size());
        EXPECT_EQ(std::memcmp(phys::map(r + 16, blob.size()), blob.data(), blob.size()), 0);
        EXPECT_EQ(env.fw.allocations.size(), 1u) << "a record too small for the grown blob goes back";
    }
}

// get_all answering EFI_BUFFER_TOO_SMALL is fetched again only while the
// size it reports grows, and only a few times; a copy that claims more than
// the buffer held is no blob. None of these leaves a record.
TEST_P(PciDevices, DevicePropertiesFromFirmwareThatDoesNotDeliver)
{
    struct Case {
        const char* name;
        // A refusals value of -1 makes the firmware refuse without end, and creep is how many
        // bytes the reported size grows with each refusal. claimed is a size reported with a copy
        // that succeeds.
        int refusals;
        u32 creep, claimed;
        // The size query counts as one. A size that stays the same allows one fetch, so 2 calls,
        // while endless growth is cut off after four fetches, so 5. Two refusals and a delivery
        // make 1 + 3 = 4.
        int most_calls; // get_all calls, the size query included
        bool record;
    } cases[] = {
        {"SizeThatDoesNotGrow", -1, 0, 0, 2, false},
        {"SizeThatGrowsWithoutEnd", -1, 1, 0, 5, false},
        {"GrowsTwiceThenDelivers", 2, 4, 0, 4, true},
        {"CopyClaimsMoreThanTheBuffer", 0, 0, 0x1000, 2, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        env.fw.set_vendor(u"Apple");
        env.fw.add_device_properties(0x10000, {1, 2, 3});
        env.fw.properties_refusals = c.refusals;
        env.fw.properties_creep = c.creep;
        env.fw.properties_claimed_size = c.claimed;
        boot_parameter_page page{};
        sim::map_host_object(&page, sizeof page);
        collect_device_properties(&page);
        EXPECT_LE(env.fw.count(su::PROPERTIES_GET_ALL), c.most_calls);
        EXPECT_EQ(page.header.boot_data_head != 0, c.record);
        EXPECT_EQ(env.fw.allocations.size(), c.record ? 1u : 0u) << "every record that was not handed on went back";
        if (c.record) {
            // Two refusals with a creep of 4 grow the 3-byte blob to 3 + 2 * 4 = 11 bytes, and the
            // record has to carry that final length.
            EXPECT_EQ(phys::read<u32>(page.header.boot_data_head + 12), 3u + 2 * c.creep);
        }
    }
}

} // namespace
