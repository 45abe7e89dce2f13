// make_range_executable through the memory-attribute protocol and through
// the DXE memory-space services, against firmware models that keep the
// attributes per page and per memory-space descriptor.
#include "efi/memory_protection.h"

#include "sim/uefi_memory_attributes.h"
#include "support/efi_fixture.h"

#include <optional>

namespace {

using namespace boot;
using efi_test::firmware_env;
using efi_test::width;
namespace su = sim::uefi;

constexpr u64 MiB = 1 << 20;

// Firmware environment with the protection model attached to its fw. A test picks the route under
// test by setting memory_attribute_protocol or dxe_services_table from the model's install calls;
// leaving both at zero stands for firmware that has neither.
struct protection_env : firmware_env {
    su::memory_protection_model model{fw};
    explicit protection_env(width w) : firmware_env(w) {}
    // The two globals outlive the environment and would still hold values installed by this model.
    // Zeroing them lets the next case in a loop start with neither route present.
    ~protection_env()
    {
        memory_attribute_protocol = 0;
        dxe_services_table = 0;
    }
    // Filters the shared log by service and keeps call order, so index 0 is the first such call.
    // Refused calls are in the log too, which the failure tests count on.
    std::vector<su::call> calls(su::service s) const
    {
        std::vector<su::call> out;
        for (const su::call& c : fw.log)
            if (c.which == s)
                out.push_back(c);
        return out;
    }
};

class MemoryAttributeProtocol : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(MemoryAttributeProtocol);

// The range ends at 0x1000800 + 0x1000 = 0x1001800. Rounding the start down and the end up to
// pages gives [0x1000000, 0x1002000), hence the length 0x2000 in both calls.
TEST_P(MemoryAttributeProtocol, WidensToPagesThenSetsReadOnlyAndClearsNoExecute)
{
    protection_env env(GetParam());
    memory_attribute_protocol = env.model.install_attribute_protocol();
    // Four pages start as no-execute: the two inside the widened range and one neighbour on each
    // side, so that a call reaching too far would show.
    for (u64 p = 0x0FFF000; p <= 0x1002000; p += 0x1000)
        env.model.pages[p] = su::MEMORY_XP;

    EXPECT_EQ(make_range_executable(0x1000800, 0x1000), EFI_SUCCESS);

    auto set = env.calls(env.model.set_attributes), clear = env.calls(env.model.clear_attributes);
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(clear.size(), 1u);
    // The first argument is the protocol itself, then come base, length and the attribute bit:
    // 0x20000 is read-only here and 0x4000, in the clear call below, is no-execute.
    EXPECT_EQ(set[0].args, (std::vector<u64>{memory_attribute_protocol, 0x1000000, 0x2000, 0x20000}));
    EXPECT_EQ(clear[0].args, (std::vector<u64>{memory_attribute_protocol, 0x1000000, 0x2000, 0x4000}));
    // In this order a page is never writable and executable at the same time: it loses write
    // access while it is still no-execute.
    EXPECT_EQ(env.fw.log.front().which, env.model.set_attributes) << "read-only first, then executable";
    EXPECT_EQ(env.model.page_attributes(0x0FFF000), su::MEMORY_XP);
    EXPECT_EQ(env.model.page_attributes(0x1000000), su::MEMORY_RO);
    EXPECT_EQ(env.model.page_attributes(0x1001000), su::MEMORY_RO);
    EXPECT_EQ(env.model.page_attributes(0x1002000), su::MEMORY_XP);
    EXPECT_EQ(env.fw.console_narrow(), "");
}

TEST_P(MemoryAttributeProtocol, AlignedAndOddRangesCoverExactlyTheirPages)
{
    // low and length are the widened range expected in the set call. For one byte at 0x2000FFF the
    // end, 0x2001000, is already a page start, so one page is enough. For 0x1002 bytes from there
    // the end is 0x2002001, which rounds up to 0x2003000 and makes three pages.
    struct Case {
        const char* name;
        u64 start, size, low, length;
    } cases[] = {
        {"aligned page", 0x2000000, 0x1000, 0x2000000, 0x1000},
        {"one byte", 0x2000FFF, 1, 0x2000000, 0x1000},
        {"16 MiB kernel text", 0x3000000, 16 * MiB, 0x3000000, 16 * MiB},
        {"crossing into a third page", 0x2000FFF, 0x1002, 0x2000000, 0x3000},
    };
    for (const Case& c : cases) {
        // A new environment for each case keeps the log to this case's calls, which the count of
        // exactly one set call needs.
        protection_env env(GetParam());
        memory_attribute_protocol = env.model.install_attribute_protocol();
        EXPECT_EQ(make_range_executable(c.start, c.size), EFI_SUCCESS) << c.name;
        auto set = env.calls(env.model.set_attributes);
        ASSERT_EQ(set.size(), 1u) << c.name;
        EXPECT_EQ(set[0].args[1], c.low) << c.name;
        EXPECT_EQ(set[0].args[2], c.length) << c.name;
    }
}

TEST_P(MemoryAttributeProtocol, FailuresAreReportedAndReturned)
{
    // clears is the number of clear calls expected. When the set fails there are none and the page
    // keeps only no-execute; when the clear fails the set has already taken effect, so the page is
    // left with both attributes and nothing rolls it back.
    struct Case {
        const char* name;
        bool fail_set;
        const char* message;
        size_t clears;
        u64 page_after;
    } cases[] = {
        {"set fails", true, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", 0, su::MEMORY_XP},
        {"clear fails", false, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n", 1,
         su::MEMORY_XP | su::MEMORY_RO},
    };
    for (const Case& c : cases) {
        protection_env env(GetParam());
        memory_attribute_protocol = env.model.install_attribute_protocol();
        env.model.pages[0x1000000] = su::MEMORY_XP;
        env.fw.fail(c.fail_set ? env.model.set_attributes : env.model.clear_attributes, su::UNSUPPORTED);
        // On this route the firmware's error reaches the caller, whereas a failed change through
        // the DXE services still returns success.
        EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_UNSUPPORTED) << c.name;
        EXPECT_EQ(env.fw.console_narrow(), c.message) << c.name;
        EXPECT_EQ(env.calls(env.model.clear_attributes).size(), c.clears) << c.name;
        EXPECT_EQ(env.model.page_attributes(0x1000000), c.page_after) << c.name;
    }
}

TEST_P(MemoryAttributeProtocol, TakesPrecedenceOverTheDxeServices)
{
    protection_env env(GetParam());
    memory_attribute_protocol = env.model.install_attribute_protocol();
    dxe_services_table = env.model.install_dxe_services();
    // The descriptor covers the range and is no-execute system memory, so the DXE route would have
    // had work to do. The zero counts below therefore show that it was not consulted.
    env.model.spaces = {{0, 64 * MiB, ~0ull, su::MEMORY_XP, su::GCD_SYSTEM_MEMORY}};
    EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(env.calls(env.model.set_attributes).size(), 1u);
    EXPECT_EQ(env.calls(env.model.get_descriptor).size(), 0u);
    EXPECT_EQ(env.calls(env.model.set_space_attributes).size(), 0u);
}

// With no route available the result is success without a single firmware call, so a caller cannot
// tell this from a range that was really changed.
TEST_P(MemoryAttributeProtocol, FirmwareWithNeitherIsLeftAlone)
{
    protection_env env(GetParam());
    EXPECT_EQ(make_range_executable(0x1000800, 0x1000), EFI_SUCCESS);
    EXPECT_TRUE(env.fw.log.empty());
}

// These tests leave memory_attribute_protocol at zero, because with it set the DXE services would
// not be reached.
class DxeMemorySpace : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(DxeMemorySpace);

// Capability mask for the descriptors below, their third field; the fourth holds the attributes in
// force, which decide whether a range counts as protected.
constexpr u64 ALL = su::MEMORY_WB | su::MEMORY_XP | su::MEMORY_RO | su::MEMORY_RP;
constexpr u32 SYSTEM = su::GCD_SYSTEM_MEMORY;

// Base and length of one attribute change. The defaulted comparison lets a whole list be checked
// at once, order included.
struct set_call {
    u64 base, length;
    bool operator==(const set_call&) const = default;
};

TEST_P(DxeMemorySpace, ProtectedSystemMemoryIsClippedToThePageWidenedRange)
{
    // sets lists the expected changes in walk order and lookups the descriptor queries, a failed
    // one included. For the descriptor ending inside the range, 0xF00000 + 0x101000 = 0x1001000
    // cuts the widened [0x1000000, 0x1002000) down to one page. The bytes asked for run to
    // 0x1001800, so a second lookup follows, and it finds memory without protection.
    struct Case {
        const char* name;
        std::vector<su::memory_space> spaces;
        u64 start, size;
        std::vector<set_call> sets;
        int lookups;
    } cases[] = {
        {"one no-execute descriptor covers it",
         {{0, 64 * MiB, ALL, su::MEMORY_XP | su::MEMORY_WB, SYSTEM}},
         0x1000800, 0x1000, {{0x1000000, 0x2000}}, 1},
        {"read-only is lifted too",
         {{0, 64 * MiB, ALL, su::MEMORY_RO, SYSTEM}},
         0x1000800, 0x1000, {{0x1000000, 0x2000}}, 1},
        {"unprotected memory is left alone",
         {{0, 64 * MiB, ALL, su::MEMORY_WB, SYSTEM}},
         0x1000800, 0x1000, {}, 1},
        {"read-protect alone is not protection here",
         {{0, 64 * MiB, ALL, su::MEMORY_RP, SYSTEM}},
         0x1000800, 0x1000, {}, 1},
        {"MMIO is left alone",
         {{0, 64 * MiB, ALL, su::MEMORY_XP, su::GCD_MMIO}},
         0x1000800, 0x1000, {}, 1},
        {"reserved memory is left alone",
         {{0, 64 * MiB, ALL, su::MEMORY_XP, su::GCD_RESERVED}},
         0x1000800, 0x1000, {}, 1},
        {"a descriptor ending inside the range",
         {{0xF00000, 0x101000, ALL, su::MEMORY_XP, SYSTEM}, {0x1001000, 0x1000000, ALL, su::MEMORY_WB, SYSTEM}},
         0x1000800, 0x1000, {{0x1000000, 0x1000}}, 2},
        {"a descriptor starting inside the range",
         {{0xF00000, 0x101000, ALL, su::MEMORY_WB, SYSTEM}, {0x1001000, 0x1000000, ALL, su::MEMORY_XP, SYSTEM}},
         0x1000800, 0x1000, {{0x1001000, 0x1000}}, 2},
        {"three descriptors, the middle one MMIO",
         {{0, 0x1001000, ALL, su::MEMORY_XP, SYSTEM},
          {0x1001000, 0x1000, ALL, su::MEMORY_XP, su::GCD_MMIO},
          {0x1002000, 0x1000000, ALL, su::MEMORY_RO | su::MEMORY_XP, SYSTEM}},
         0x1000000, 0x3000, {{0x1000000, 0x1000}, {0x1002000, 0x1000}}, 3},
        // The walk goes by the bytes asked for: a range that ends on a page
        // start does not look at the next descriptor.
        {"an aligned end stops the walk",
         {{0, 0x1001000, ALL, su::MEMORY_WB, SYSTEM}, {0x1001000, 0x1000, ALL, su::MEMORY_XP, SYSTEM}},
         0x1000000, 0x1000, {}, 1},
        {"no descriptor for the range",
         {{0, 0x1000000, ALL, su::MEMORY_XP, SYSTEM}},
         0x1000800, 0x1000, {}, 1},
    };
    for (const Case& c : cases) {
        protection_env env(GetParam());
        dxe_services_table = env.model.install_dxe_services();
        env.model.spaces = c.spaces;
        // Success is expected in every row, also where nothing is changed or no descriptor is
        // found.
        EXPECT_EQ(make_range_executable(c.start, c.size), EFI_SUCCESS) << c.name;
        std::vector<set_call> sets;
        for (const su::call& k : env.calls(env.model.set_space_attributes)) {
            sets.push_back({k.args[0], k.args[1]});
            // Read-only and no-execute go in a single call, since the new value replaces the old
            // attributes instead of clearing chosen bits.
            EXPECT_EQ(k.args[2], su::MEMORY_WB) << c.name << ": attributes replaced by write-back alone";
        }
        EXPECT_EQ(sets, c.sets) << c.name;
        EXPECT_EQ(int(env.calls(env.model.get_descriptor).size()), c.lookups) << c.name;
        EXPECT_EQ(env.fw.console_narrow(), "") << c.name;
        for (const set_call& s : c.sets) {
            for (const su::memory_space& m : env.model.spaces) {
                // Only descriptors that start within a changed range are checked; one that starts
                // below it is passed over.
                if (m.base >= s.base && m.base < s.base + s.length) {
                    EXPECT_EQ(m.attributes, su::MEMORY_WB) << c.name;
                }
            }
        }
    }
}

TEST_P(DxeMemorySpace, AFailedAttributeChangeWarnsAndEndsTheWalk)
{
    protection_env env(GetParam());
    dxe_services_table = env.model.install_dxe_services();
    // Both descriptors are protected and the range reaches into the second, so a walk that went on
    // after the failure would make another lookup.
    env.model.spaces = {{0, 0x1001000, ALL, su::MEMORY_XP, SYSTEM}, {0x1001000, 0x1000000, ALL, su::MEMORY_XP, SYSTEM}};
    env.fw.fail(env.model.set_space_attributes, su::UNSUPPORTED);
    EXPECT_EQ(make_range_executable(0x1000800, 0x1000), EFI_SUCCESS);
    // The message gives the range clipped to the first descriptor, not the whole request. The
    // status has the same 64-bit form for both firmware widths.
    EXPECT_EQ(env.fw.console_narrow(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 8000000000000003\r\n");
    EXPECT_EQ(env.calls(env.model.get_descriptor).size(), 1u) << "the second descriptor is not looked at";
}

TEST_P(DxeMemorySpace, AFailedLookupEndsTheWalkQuietly)
{
    protection_env env(GetParam());
    dxe_services_table = env.model.install_dxe_services();
    // The memory is protected, so a successful lookup would have led to a change. With the lookup
    // failing there is none, and unlike a failed change it gives no warning.
    env.model.spaces = {{0, 64 * MiB, ALL, su::MEMORY_XP, SYSTEM}};
    env.fw.fail(env.model.get_descriptor, su::INVALID_PARAMETER);
    EXPECT_EQ(make_range_executable(0x1000800, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(env.calls(env.model.set_space_attributes).size(), 0u);
    EXPECT_EQ(env.fw.console_narrow(), "");
}

// Descriptors no sound firmware returns: each would keep the cursor where
// it is, or move it backwards, so the walk would never end.
TEST_P(DxeMemorySpace, DescriptorsThatDoNotAdvanceEndTheWalk)
{
    // The cursor starts at the unrounded 0x1000800, and each answer ends at or below it. The last
    // one wraps: 0xFFFFFFFFFFFFF000 + 0x2000 is 0x1000 in 64 bits.
    struct Case {
        const char* name;
        su::memory_space answer;
    } cases[] = {
        {"zero length", {0x1000000, 0, ALL, su::MEMORY_XP, SYSTEM}},
        {"ends at the cursor", {0, 0x1000800, ALL, su::MEMORY_XP, SYSTEM}},
        {"ends below the cursor", {0, 0x800000, ALL, su::MEMORY_XP, SYSTEM}},
        {"wraps past the top", {0xFFFFFFFFFFFFF000, 0x2000, ALL, su::MEMORY_XP, SYSTEM}},
    };
    for (const Case& c : cases) {
        protection_env env(GetParam());
        dxe_services_table = env.model.install_dxe_services();
        int lookups = 0;
        env.model.lying_descriptor = [&](u64, su::memory_space& a) {
            // Turns an endless walk into a test failure: the fifth lookup records it and then
            // fails, which ends the loop.
            if (++lookups > 4) {
                ADD_FAILURE() << c.name << ": the walk does not end";
                return false; // the model has no descriptors: the lookup fails
            }
            a = c.answer;
            return true;
        };
        EXPECT_EQ(make_range_executable(0x1000800, 0x1000), EFI_SUCCESS) << c.name;
        EXPECT_EQ(lookups, 1) << c.name;
        // Each answer is no-execute system memory, so the check for progress has to come before
        // any attribute change.
        EXPECT_EQ(env.calls(env.model.set_space_attributes).size(), 0u) << c.name;
    }
}

} // namespace
