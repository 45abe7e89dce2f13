// The page-fault handler: the faults it refuses, with their report, and
// the faults it maps.
#include "exceptions_fixture.h"

#include "arch/x86/layout.h"
#include "sim/layout.h"

namespace exceptions_testing {
namespace {

class page_fault : public exceptions_machine {
protected:
    register_frame frame_at(u64 image_offset)
    {
        register_frame f{};
        f.rip = sim::image().run_address + image_offset;
        return f;
    }

    bool fault(u64 address, u64 error_code, u64 image_offset = 0x1234)
    {
        sim::cpu().cr2 = address;
        frame = frame_at(image_offset);
        return sim::run_until_halt([&] { boot_page_fault_handler(&frame, error_code); });
    }

    static std::string report(const char* message, const char* code, const char* region, const char* rip)
    {
        return std::string(message) + "\r\nError Code: " + code + "\r\nCR2: 0x" + region +
               "\r\nRIP relative to _head: 0x" + rip + "\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
    }

    register_frame frame{};
};

struct refused_case {
    const char* name;
    u64 error_code;
    const char* printed_code;
};

class refused_fault : public page_fault, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_fault, IsReportedWithItsRegionAndHalts)
{
    const auto& c = GetParam();
    EXPECT_TRUE(fault(0x12345678, c.error_code));
    EXPECT_EQ(printed(), report("Unexpected page-fault:", c.printed_code, "0000000012200000", "0000000000001234"));
}

const refused_case refused[] = {
    {"ProtectionFault", 0x1, "0000000000000001"},
    {"WriteToReadOnlyPage", 0x3, "0000000000000003"},
    {"UserModeAccess", 0x4, "0000000000000004"},
    {"ReservedBitInAnEntry", 0x8, "0000000000000008"},
};
INSTANTIATE_TEST_SUITE_P(error_codes, refused_fault, ::testing::ValuesIn(refused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(page_fault, BeforeTheIdentityMapsExistAMissIsUnexpected)
{
    // install_boot_idt runs before identity_maps_setup: no top table, no pool.
    EXPECT_TRUE(fault(0x40000000, 0x0, 0x20));
    EXPECT_EQ(printed(), report("Unexpected page-fault:", "0000000000000000", "0000000040000000", "0000000000000020"));
}

} // namespace
} // namespace exceptions_testing
