// The Secure Boot state as the variables decide it, and the memory-overwrite
// request, against the simulated variable store in both widths.
#include <optional>

#include <gtest/gtest.h>

#include "efi/secure_boot.h"
#include "efi/stub_console.h"
#include "sim/uefi_variables.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

// The bit that separates a shim state the stub believes from one it ignores: with it set,
// MokSBStateRT has no effect in the cases below.
constexpr u32 NV = su::VARIABLE_NON_VOLATILE;
constexpr u32 BS_RT = su::VARIABLE_BOOTSERVICE_ACCESS | su::VARIABLE_RUNTIME_ACCESS;
const char* const ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char* const ERROR_MESSAGE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// A variable as the firmware holds it: present with bytes and attributes,
// absent, or unreadable with a status.
struct var {
    // An empty optional and an empty vector differ: the first is no variable, the second one that
    // exists with no bytes, and the stub reacts to them differently.
    std::optional<std::vector<u8>> data;
    u32 attributes = BS_RT;
    // Non-zero takes precedence over the data in put.
    u64 fault = 0;
};
const var absent{};
var bytes(std::vector<u8> d, u32 attributes = BS_RT) { return {std::move(d), attributes, 0}; }
var failing(u64 status) { return {std::nullopt, BS_RT, status}; }

// A read fault is registered by name alone, whatever the vendor. An absent variable touches
// nothing, so the store has no entry to find.
void put(su::variable_store& store, const std::u16string& name, const su::guid& vendor, const var& v)
{
    if (v.fault)
        store.fail_read(name, v.fault);
    else if (v.data)
        store.set(name, vendor, v.attributes, *v.data);
}

class SecureBoot : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(SecureBoot);

TEST_P(SecureBoot, StateFollowsTheVariables)
{
    struct Case {
        const char* name;
        var secure_boot, setup_mode, shim_state;
        // As the cases show: 1 when SecureBoot cannot be read as a single byte, 2 for disabled, 3
        // for enabled. A missing SecureBoot counts as disabled; doubts about SetupMode or the
        // shim's variable leave the answer at enabled.
        u8 state;
        const char* message; // the console's whole output
    } cases[] = {
        {"no SecureBoot variable", absent, bytes({0}), absent, 2, ""},
        {"SecureBoot unreadable", failing(su::ERR | 7), bytes({0}), absent, 1, ERROR_MESSAGE},
        {"SecureBoot of two bytes", bytes({1, 0}), bytes({0}), absent, 1, ERROR_MESSAGE},
        {"SecureBoot 0", bytes({0}), bytes({0}), absent, 2, ""},
        {"SecureBoot 0, setup mode", bytes({0}), bytes({1}), absent, 2, ""},
        {"setup mode", bytes({1}), bytes({1}), absent, 2, ""},
        {"user mode", bytes({1}), bytes({0}), absent, 3, ENABLED_MESSAGE},
        {"any non-zero SecureBoot", bytes({0x80}), bytes({0}), absent, 3, ENABLED_MESSAGE},
        {"SetupMode 2 is not setup mode", bytes({1}), bytes({2}), absent, 3, ENABLED_MESSAGE},
        {"SetupMode unreadable", bytes({1}), failing(su::ERR | 7), absent, 3, ENABLED_MESSAGE},
        {"SetupMode absent", bytes({1}), absent, absent, 3, ENABLED_MESSAGE},
        {"volatile shim state 1", bytes({1}), bytes({0}), bytes({1}, BS_RT), 2, ""},
        {"non-volatile shim state 1", bytes({1}), bytes({0}), bytes({1}, NV | BS_RT), 3, ENABLED_MESSAGE},
        {"volatile shim state 0", bytes({1}), bytes({0}), bytes({0}, BS_RT), 3, ENABLED_MESSAGE},
        {"volatile shim state 2", bytes({1}), bytes({0}), bytes({2}, BS_RT), 3, ENABLED_MESSAGE},
        {"shim state unreadable", bytes({1}), bytes({0}), failing(su::ERR | 7), 3, ENABLED_MESSAGE},
        {"shim state of two bytes", bytes({1}), bytes({0}), bytes({1, 1}, BS_RT), 3, ENABLED_MESSAGE},
        // The shim's byte starts as the SetupMode byte: a read that
        // succeeds without data changes nothing.
        {"empty shim state", bytes({1}), bytes({0}), bytes({}, BS_RT), 3, ENABLED_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Store, faults and console start afresh, so a case cannot inherit variables from the one
        // before.
        firmware_env env(GetParam());
        su::variable_store store(env.fw);
        put(store, u"SecureBoot", su::GLOBAL_VARIABLE, c.secure_boot);
        put(store, u"SetupMode", su::GLOBAL_VARIABLE, c.setup_mode);
        put(store, u"MokSBStateRT", su::SHIM_LOCK, c.shim_state);
        EXPECT_EQ(query_secure_boot_state(), c.state);
        EXPECT_EQ(env.fw.console_narrow(), c.message);
        EXPECT_TRUE(store.writes.empty());
    }
}

// The variables are looked up under their own vendors: the same names
// under another GUID are not them.
TEST_P(SecureBoot, VariablesAreTheirVendors)
{
    firmware_env env(GetParam());
    su::variable_store store(env.fw);
    // The right name under the shim's vendor must count as absent, hence state 2.
    store.set(u"SecureBoot", su::SHIM_LOCK, BS_RT, {1});
    EXPECT_EQ(query_secure_boot_state(), 2);

    store.set(u"SecureBoot", su::GLOBAL_VARIABLE, BS_RT, {1});
    // Were the vendor ignored, this volatile 1 would turn the result into 2, as in the volatile
    // shim state case.
    store.set(u"MokSBStateRT", su::GLOBAL_VARIABLE, BS_RT, {1});
    EXPECT_EQ(query_secure_boot_state(), 3);
    // The first query ends after the missing SecureBoot; the second goes on to SetupMode and the
    // shim's variable. A lookup that finds nothing is recorded too.
    EXPECT_EQ(store.reads, (std::vector<std::u16string>{u"SecureBoot", u"SecureBoot", u"SetupMode", u"MokSBStateRT"}));
}

TEST_P(SecureBoot, ReadPassesItsArgumentsThrough)
{
    firmware_env env(GetParam());
    su::variable_store store(env.fw);
    store.set(u"Probe", su::GLOBAL_VARIABLE, NV | BS_RT, {1, 2, 3});
    efi_guid global = EFI_GLOBAL_VARIABLE_GUID;
    const char16_t name[] = u"Probe";
    // The stub takes UTF-16 names as u16, so the literal is passed through a cast.
    auto n = reinterpret_cast<const u16*>(name);
    u64 size = 0;
    // With no buffer and size 0 the call fails but stores the needed size, which the second call
    // then passes on unchanged.
    EXPECT_EQ(read_firmware_variable(n, &global, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    u8 data[4] = {};
    u32 attributes = 0;
    EXPECT_EQ(read_firmware_variable(n, &global, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(attributes, NV | BS_RT);
    // The last of the three bytes, so a copy cut short would show.
    EXPECT_EQ(data[2], 3);
    EXPECT_EQ(env.fw.count("Variables.GetVariable"), 2);
}

class MemoryOverwrite : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(MemoryOverwrite);

TEST_P(MemoryOverwrite, RequestWrittenWhereverTheFirmwareHasTheVariable)
{
    struct Case {
        const char* name;
        var control;
        // A missing variable alone suppresses the write. The other outcomes of the size query
        // tried here, errors included, lead to it, and so does a variable already holding 1.
        bool written;
    } cases[] = {
        {"absent", absent, false},
        {"present", bytes({0}, NV | BS_RT), true},
        {"already requested", bytes({1}, NV | BS_RT), true},
        {"empty", bytes({}, NV | BS_RT), true},
        {"size query fails otherwise", failing(su::ERR | 7), true},
        {"size query refused", failing(su::INVALID_PARAMETER), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        su::variable_store store(env.fw);
        put(store, u"MemoryOverwriteRequestControl", su::MEMORY_OVERWRITE_CONTROL, c.control);
        request_memory_clear_on_reset();
        // One read only: the stub asks for the size and never looks at the current value.
        EXPECT_EQ(store.reads, (std::vector<std::u16string>{u"MemoryOverwriteRequestControl"}));
        if (!c.written) {
            EXPECT_TRUE(store.writes.empty());
            continue;
        }
        ASSERT_EQ(store.writes.size(), 1u);
        const su::variable& w = store.writes[0];
        EXPECT_EQ(w.name, u"MemoryOverwriteRequestControl");
        EXPECT_EQ(w.vendor, su::MEMORY_OVERWRITE_CONTROL);
        // Non-volatile, boot service and runtime access, the same as NV | BS_RT.
        EXPECT_EQ(w.attributes, 7u);
        EXPECT_EQ(w.data, std::vector<u8>{1});
        EXPECT_EQ(env.fw.console_narrow(), "");
    }
}

// The size query names no buffer; a failing write goes unnoticed.
TEST_P(MemoryOverwrite, SizeQueryWithoutBufferAndWriteFailureIgnored)
{
    firmware_env env(GetParam());
    su::variable_store store(env.fw);
    store.set(u"MemoryOverwriteRequestControl", su::MEMORY_OVERWRITE_CONTROL, NV | BS_RT, {0});
    // The write is attempted and recorded, yet the store keeps its old value, so the data check at
    // the end still finds 0.
    store.write_status = su::ERR | 8; // write protected
    request_memory_clear_on_reset();
    const su::call& query = env.fw.log.front();
    EXPECT_EQ(query.which, store.get_member);
    EXPECT_EQ(query.args[2], 0u) << "no attributes";
    EXPECT_EQ(query.args[4], 0u) << "no data";
    // The variable exists with 1 byte and the query offers none, so this status is how presence
    // shows.
    EXPECT_EQ(query.status, su::BUFFER_TOO_SMALL);
    EXPECT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.find(u"MemoryOverwriteRequestControl", su::MEMORY_OVERWRITE_CONTROL)->data, std::vector<u8>{0});
    EXPECT_EQ(env.fw.console_narrow(), "");
}

} // namespace
