/*
 * Checks the layer through which the boot stub calls UEFI firmware, against a simulated firmware
 * of 64-bit or 32-bit width. A firmware_env points the stub's globals at the simulator; a wrapper
 * such as efi::stall reaches its service through the system table, and the simulator logs the
 * decoded arguments, runs its model or an injected fault, and returns a status. On 32-bit
 * firmware, arguments travel in 32-bit slots and statuses are widened on return. The tests compare
 * log, out-parameters and statuses with what the caller passed, and also call members that a test
 * adds itself.
 */
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "arch/x86/physmem.h"
#include "efi/firmware_calls.h"
#include "support/efi_fixture.h"
#include "sim/machine.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

// The record the 32-bit entries fill, at the offsets the thunk and the
// 64-bit landing read.
static_assert(offsetof(mixed_mode_context_record, firmware_gdtr) == 0);
// Ten bytes per table register, room for a 2-byte limit and an 8-byte base, so the second one
// starts at 10 and the selectors at 20.
static_assert(offsetof(mixed_mode_context_record, firmware_idtr) == 10);
static_assert(offsetof(mixed_mode_context_record, firmware_code_selector) == 20);
static_assert(offsetof(mixed_mode_context_record, firmware_data_selector) == 22);
static_assert(offsetof(mixed_mode_context_record, firmware_esp) == 24);
static_assert(offsetof(mixed_mode_context_record, image_handle) == 28);
static_assert(offsetof(mixed_mode_context_record, system_table) == 32);
static_assert(offsetof(mixed_mode_context_record, boot_parameter_page) == 36);

// Bit 31 moves and the lower 31 bits stay put: 0xFFFFFFFF becomes 0x7FFFFFFF with bit 63 on top,
// and a value without bit 31 passes unchanged.
TEST(StatusWidening, AssemblyHelperMovesBit31ToBit63)
{
    struct Case {
        u32 in;
        u64 out;
    } cases[] = {
        {0x80000005, 0x8000000000000005},
        {0x00000005, 5},
        {0, 0},
        {0x80000000, 0x8000000000000000},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0xFFFFFFFF, 0x800000007FFFFFFF},
        {0x80000002, EFI_INVALID_PARAMETER},
    };
    for (auto c : cases)
        EXPECT_EQ(widen_firmware_status(c.in), c.out) << std::hex << c.in;
}

// 0x8000000000000009 gives 0x80000000 | 9 = 0x80000009. Plain truncation would drop the error bit
// and hand 32-bit firmware a 9.
TEST(StatusWidening, NarrowingFoldsTheHalves)
{
    EXPECT_EQ(narrow_firmware_status(EFI_OUT_OF_RESOURCES), 0x80000009u);
    EXPECT_EQ(narrow_firmware_status(EFI_SUCCESS), 0u);
    EXPECT_EQ(narrow_firmware_status(7), 7u);
}

class FirmwareCalls : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(FirmwareCalls);

// Each wrapper's arguments as the firmware decodes them: 64-bit values whole
// (two slots in the mixed form), pointers naming the caller's objects.
TEST_P(FirmwareCalls, ArgumentsArriveAsTheFirmwareReadsThem)
{
    firmware_env env(GetParam());
    auto& fw = env.fw;
    bool wide = fw.is64();
    auto host = [](const void* p) { return reinterpret_cast<u64>(p); };
    auto last = [&]() -> const su::call& { return fw.log.back(); };

    u64 address = 0x3FFFFFFF;
    EXPECT_EQ(efi::allocate_pages(1, 2, 3, &address), EFI_SUCCESS);
    EXPECT_EQ(last().which, su::ALLOCATE_PAGES);
    EXPECT_EQ(last().args, (std::vector<u64>{1, 2, 3, host(&address), 0x3FFFFFFF}));
    // Type 1 treats the input as the highest usable address: three pages ending at 0x3FFFFFFF
    // start at 0x40000000 - 0x3000 = 0x3FFFD000. The log's fifth value is the address as it stood
    // on entry.
    EXPECT_EQ(address, 0x3FFFD000u);

    EXPECT_EQ(efi::free_pages(0x123456789000, 7), EFI_NOT_FOUND);
    // The high half of a physical address survives on 32-bit firmware too.
    EXPECT_EQ(last().args, (std::vector<u64>{0x123456789000, 7}));

    // All ones expose a half-written result: 32-bit firmware stores 4 bytes, so an upper half not
    // cleared beforehand would stay 0xFFFFFFFF. Later out-parameters start the same way.
    u64 size = 0, key = ~0ull, dsize = ~0ull;
    u32 version = 0;
    EXPECT_EQ(efi::get_memory_map(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(last().args, (std::vector<u64>{host(&size), 0, host(&key), host(&dsize), host(&version)}));
    EXPECT_EQ(key, fw.map_key) << "upper half cleared before a 4-byte store";
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(version, 1u);

    u64 pool = ~0ull;
    EXPECT_EQ(efi::allocate_pool(9, 100, &pool), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{9, 100, host(&pool)}));
    EXPECT_LT(pool, 0x100000000ull);
    EXPECT_EQ(efi::free_pool(pool), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{pool}));

    u64 event = ~0ull;
    EXPECT_EQ(efi::create_event(0x80000200, 8, 0x1234, 0x5678, &event), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{0x80000200, 8, 0x1234, 0x5678, host(&event)}));
    EXPECT_LT(event, 0x100000000ull);
    // The time needs more than 32 bits, so in the mixed form it spans two slots and must arrive in
    // one piece.
    EXPECT_EQ(efi::set_timer(event, 2, 0x1122334455), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{event, 2, 0x1122334455}));
    u64 index = ~0ull;
    EXPECT_EQ(efi::wait_for_event(event, &index), EFI_SUCCESS);
    EXPECT_EQ(last().args[0], 1u);
    // Asserted first, since args[3] is read next: the simulator appends the event it found in the
    // array to the three real arguments.
    ASSERT_EQ(last().args.size(), 4u);
    EXPECT_EQ(last().args[3], event) << "the event array holds handles of the firmware's width";
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(efi::close_event(event), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{event}));

    efi_guid g = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    su::guid sg;
    std::memcpy(sg.data(), g.bytes, 16);
    u64 handle = fw.install_protocol(0, sg, 0xABC000);
    u64 iface = ~0ull;
    EXPECT_EQ(efi::handle_protocol(handle, &g, &iface), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{handle, host(&g), host(&iface)}));
    EXPECT_EQ(iface, 0xABC000u);
    iface = ~0ull;
    EXPECT_EQ(efi::locate_protocol(&g, 0, &iface), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{host(&g), 0, host(&iface)}));
    EXPECT_EQ(iface, 0xABC000u);

    u64 handles[2] = {~0ull, ~0ull};
    u64 hsize = sizeof handles;
    EXPECT_EQ(efi::locate_handle(2, &g, 0, &hsize, handles), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{2, host(&g), 0, host(&hsize), host(handles)}));
    // One handle matches, and the size comes back in the firmware's units: 8 bytes or 4, though
    // the buffer has room for two 64-bit ones.
    EXPECT_EQ(hsize, wide ? 8u : 4u);

    u64 path = 0x4000, device = ~0ull;
    EXPECT_EQ(efi::locate_device_path(&g, &path, &device), EFI_NOT_FOUND);
    EXPECT_EQ(last().args, (std::vector<u64>{host(&g), host(&path), host(&device)}));

    EXPECT_EQ(efi::install_configuration_table(&g, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{host(&g), 0x2000}));
    EXPECT_EQ(fw.config_table(sg), 0x2000u);

    EXPECT_EQ(efi::stall(1000), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{1000}));
    EXPECT_EQ(efi::disconnect_controller(0x11, 0, 0x22), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{0x11, 0, 0x22}));

    const u16 name[] = {'V', 0};
    u32 attributes = 0;
    u64 dlen = 4;
    u8 data[4];
    EXPECT_EQ(efi::get_variable(name, &g, &attributes, &dlen, data), EFI_NOT_FOUND);
    EXPECT_EQ(last().args, (std::vector<u64>{host(name), host(&g), host(&attributes), host(&dlen), host(data)}));
    EXPECT_EQ(efi::set_variable(name, &g, 7, 4, data), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{host(name), host(&g), 7, 4, host(data)}));

    EXPECT_EQ(efi::exit_boot_services(fw.image_handle(), fw.map_key), EFI_SUCCESS);
    EXPECT_EQ(last().args, (std::vector<u64>{fw.image_handle(), fw.map_key}));
}

TEST_P(FirmwareCalls, FirmwareErrorsArriveAsSixtyFourBitStatuses)
{
    firmware_env env(GetParam());
    env.fw.fail(su::EXIT_BOOT_SERVICES, su::INVALID_PARAMETER);
    // Without the top bit a status is not an error, and 5 must come through alike in both widths,
    // while the fault above has its error bit moved up on 32-bit firmware.
    env.fw.fail(su::STALL, 5); // a warning
    // Stall first: after any ExitBootServices call only GetMemoryMap may follow.
    EXPECT_EQ(efi::stall(1), 5u);
    EXPECT_EQ(efi::exit_boot_services(env.fw.image_handle(), env.fw.map_key), EFI_INVALID_PARAMETER);
}

TEST_P(FirmwareCalls, ExitToFirmwareHandsTheStatusOverAndHalts)
{
    firmware_env env(GetParam());
    // Exit returns in the simulator, so the stub goes on to its halt; the helper ends the run
    // there and reports it.
    bool halted = sim::run_until_halt([&] { exit_to_firmware(env.fw.image_handle(), EFI_OUT_OF_RESOURCES); });
    EXPECT_TRUE(halted);
    ASSERT_EQ(env.fw.count(su::EXIT), 1);
    auto& c = env.fw.log.back();
    EXPECT_EQ(c.args[0], env.fw.image_handle());
    EXPECT_EQ(c.args[1], env.fw.is64() ? EFI_OUT_OF_RESOURCES : 0x80000009u);
    EXPECT_EQ(c.args[2], 0u);
    EXPECT_EQ(c.args[3], 0u);
}

TEST_P(FirmwareCalls, SystemTableFieldsAtTheirOffsets)
{
    firmware_env env(GetParam());
    u64 st = env.fw.system_table();
    EXPECT_EQ(phys::read<u64>(st), 0x5453595320494249ull);
    EXPECT_NE(efi::read_field(st, efi::ST_CON_OUT), 0u);
    EXPECT_EQ(efi::boot_services_table(), st + 0x1000);
    EXPECT_EQ(efi::runtime_services_table(), st + 0x2000);
}

} // namespace

namespace {

// Members a protocol model adds from its own file are reached like the
// built-in ones: through the protocol record, in both forms, with 64-bit
// values whole and out-parameters stored at the firmware's width.
TEST_P(FirmwareCalls, AddedMembersAreCalledThroughTheirRecord)
{
    firmware_env env(GetParam());
    auto& fw = env.fw;
    std::vector<std::vector<u64>> seen;
    // In the signature w marks the 64-bit value, which the simulator puts together from two slots
    // on 32-bit firmware; the handler therefore sees three arguments in either width.
    su::service get = fw.add_member("Test.Get", "vwp", [&](su::firmware& f, const std::vector<u64>& a) {
        seen.push_back(a);
        f.store_uintn(reinterpret_cast<void*>(a[2]), 0x1234);
        return su::SUCCESS;
    });
    // Room for two pointers of the wider kind. The member goes into the second entry, at offset 8
    // or 4, which is index 1 for call_protocol.
    u64 record = fw.firmware_pool(16);
    fw.put_pointer(record + fw.pointer_size(), fw.function_slot(get));

    u64 out = ~0ull;
    if (GetParam() == width::w64) {
        EXPECT_EQ(efi::call_protocol(record, 1, 0x1122334455667788ull, efi::pointer_argument(&out)), EFI_SUCCESS);
    } else {
        // Mixed form: the 64-bit value in two slots, as the wrappers place it.
        u32 slots[] = {u32(record), 0x55667788, 0x11223344, u32(efi::pointer_argument(&out))};
        // The direct call skips the wrappers' clearing of the upper half, so it is done by hand;
        // the 4-byte store would otherwise leave the high ones in place.
        out = 0;
        EXPECT_EQ(mixed_mode_call(u32(fw.function_slot(get)), slots[0], slots[1], slots[2], slots[3], 0, 0, 0, 0),
                  EFI_SUCCESS);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][0], record);
    EXPECT_EQ(seen[0][1], 0x1122334455667788ull);
    EXPECT_EQ(seen[0][2], reinterpret_cast<u64>(&out));
    EXPECT_EQ(out, 0x1234u);
    EXPECT_EQ(fw.count("Test.Get"), 1);

    // The fault answers before the handler runs, which is why seen still holds one entry.
    fw.fail(get, su::NOT_FOUND);
    EXPECT_EQ(efi::call_protocol(record, 1, 0, 0), EFI_NOT_FOUND) << "faults apply to added members";
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_STREQ(su::service_name(get), "Test.Get");
}

// A boot service the built-in set lacks is modelled by pointing its table
// entry at an added member.
TEST_P(FirmwareCalls, AddedBootServiceReplacesATableEntry)
{
    firmware_env env(GetParam());
    auto& fw = env.fw;
    int calls = 0;
    su::service stall = fw.add_member("Test.Stall", "v", [&](su::firmware&, const std::vector<u64>& a) {
        calls++;
        EXPECT_EQ(a[0], 250u);
        return su::SUCCESS;
    });
    fw.set_boot_service(su::STALL, stall);
    EXPECT_EQ(efi::stall(250), EFI_SUCCESS);
    EXPECT_EQ(calls, 1);
    // The call is counted for the added member; the built-in Stall was bypassed and stays at 0.
    EXPECT_EQ(fw.count(su::STALL), 0);
}

} // namespace
