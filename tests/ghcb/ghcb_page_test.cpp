// The GHCB page's life on real identity maps (the image's own table code,
// checked by the reference walker) and the hypervisor model: preparation,
// registration, release, and the refusal of unknown SEV-SNP features.
#include "support/encrypted_region.h"
#include "support/paging_globals.h"
#include "guest_fixture.h"

#include "decompressor/console.h"
#include "guest/insn_attr.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/mmu.h"
#include "sim/uart16550.h"

#include <memory>
#include <string>

namespace guest_testing {
namespace {

// Removed separately wherever a frame address is taken from a table entry, since the address mask
// alone may keep it.
constexpr u64 ENCRYPTION_BIT = REGION_ENCRYPTION_BIT;

class ghcb_page_life : public guest_machine {
protected:
    void SetUp() override
    {
        guest_machine::SetUp();
        restart();
    }

    // A fresh machine whose processor has RDRAND and coherent encryption.
    void restart()
    {
        // Comes before the CPUID reports because it resets the simulator and clears the cached CPU
        // features.
        start_machine();
        reset_paging();
        report_rdrand(true);
        report_coherent_encryption(true);
    }
    void TearDown() override
    {
        reset_paging();
        guest_machine::TearDown();
    }

    static void reset_paging()
    {
        restore_paging_start_values();
        // Detaches the console as well, so no later output reaches a simulated UART that has
        // already been destroyed.
        port_access_ops = {};
        serial_port_base = 0;
    }

    // The 2 MiB around the GHCB page mapped as identity_maps_setup leaves
    // it (one 2 MiB leaf, encrypted), with spare pages left in the pool.
    static void map_ghcb_region(u64 spare_pages, u64 mask = ENCRYPTION_BIT)
    {
        map_encrypted_region(ghcb_address(), spare_pages, mask);
    }

    // Walks the tables anew on each call, so results taken before and after a change can differ.
    static sim::translation ghcb_mapping() { return sim::walk(top_page_table, false, ghcb_address()); }

    // The 4 KiB entry of address, read from the tables directly.
    static u64 level1_entry(u64 address)
    {
        // Used where the walker stops at a non-present entry and cannot show its contents. It
        // checks neither present nor large-page bits, so the 2 MiB leaf must already have been
        // split.
        u64 table = top_page_table;
        for (int level = 4; level > 1; --level) {
            u64 e;
            // Each level indexes with nine address bits: the shift is 39 at level 4, 30 at level 3
            // and 21 at level 2. Entries are eight bytes wide, hence the factor.
            std::memcpy(&e, sim::host(table + 8 * ((address >> (12 + 9 * (level - 1))) & 511), 8), 8);
            table = e & 0x000FFFFFFFFFF000 & ~ENCRYPTION_BIT;
        }
        u64 e;
        std::memcpy(&e, sim::host(table + 8 * ((address >> 12) & 511), 8), 8);
        return e;
    }

    static void report_rdrand(bool present)
    {
        // Leaf 0 reports 1 as the highest basic leaf, which makes leaf 1 and its RDRAND flag, ECX
        // bit 30, available.
        sim::set_cpuid(0, 0, {1, 0, 0, 0});
        sim::set_cpuid(1, 0, {0, 0, present ? 1u << 30 : 0u, 0});
    }

    // An SEV-SNP guest that negotiated level 2 and whose hypervisor offers
    // versions 1 to 2.
    static void run_as_snp_guest(u64 status = STATUS_SEV_SNP)
    {
        // The status need not have the SEV-SNP bit. Some tests pass an SEV-ES status or 0 and
        // still get level 2, so that the status alone makes the difference.
        run_as_guest(status);
        ghcb_protocol_level = 2;
    }

    // Runs body with a serial console; returns what went out on the line.
    static std::string capture_output(const std::function<void()>& body, bool& halted)
    {
        auto uart = std::make_unique<sim::uart16550>(0x3F8);
        // Installed before serial_port_setup, which needs working port access to program the UART.
        port_access_ops = {port_read8, port_write8, port_write16};
        serial_port_setup(0x3F8, 115200);
        halted = sim::run_until_halt(body);
        // The UART is destroyed on return, so the console must stop using its port first.
        serial_port_base = 0;
        return uart->transmitted();
    }

    // Returns whether the run was stopped, not whether preparation succeeded. Callers expect
    // false, and success is checked by the expectation inside.
    static bool prepared() { return sim::run_until_halt([] { EXPECT_TRUE(ghcb_page_prepare()); }); }
    // True means control did not come back, whether through a halt or because the hypervisor ended
    // the guest.
    static bool refused() { return sim::run_until_halt(snp_refuse_unsupported_features); }
};

// Gives a braced list a type, which EXPECT_EQ cannot deduce by itself.
std::vector<sim::msr_exchange> exchanges(std::initializer_list<sim::msr_exchange> e) { return e; }

// ---- preparation -------------------------------------------------------------

TEST_F(ghcb_page_life, PreparationSharesClearsAndPublishesThePage)
{
    // The one spare page becomes the 4 KiB table that replaces the 2 MiB leaf, so that only the
    // GHCB page loses its encryption.
    map_ghcb_region(1);
    run_as_guest(STATUS_SEV_ES);
    // A non-zero fill makes the clearing visible; the fixture had left the page zero already.
    std::memset(ghcb_bytes(), 0x5A, 4096);
    escape_attr_tables[1][0] = nullptr;

    EXPECT_FALSE(prepared());

    EXPECT_EQ(active_ghcb, &ghcb_storage_page);
    EXPECT_TRUE(ghcb_mapping().ok());
    EXPECT_FALSE(ghcb_mapping().encrypted);
    EXPECT_EQ(ghcb_mapping().page_size, 0x1000u);
    const u8 zero[4096] = {};
    EXPECT_EQ(0, std::memcmp(ghcb_bytes(), zero, 4096));
    EXPECT_NE(escape_attr_tables[1][0], nullptr) << "decoder tables installed";
    // SEV-ES: no registration, no page-state change.
    EXPECT_TRUE(sim::hv().msr_log.empty());
    EXPECT_TRUE(sim::hv().pvalidate_log.empty());
}

TEST_F(ghcb_page_life, UnderSnpThePageIsRescindedHandedOverAndRegistered)
{
    map_ghcb_region(1);
    run_as_snp_guest();
    EXPECT_FALSE(prepared());

    u64 page = ghcb_address();
    u64 frame = page >> 12;
    EXPECT_EQ(sim::hv().pvalidate_log, (std::vector<sim::pvalidate_call>{{page, 0, false, 0, false}}));
    // In the first request, code 0x014 is a page-state change and the 2 in bits 52-55 asks for
    // shared. The second registers the frame with 0x012, and its answer 0x013 must name the same
    // frame.
    EXPECT_EQ(sim::hv().msr_log,
              exchanges({{(page & 0x000FFFFFFFFFF000) | 0x0020000000000014, 0x015},
                         {frame << 12 | 0x012, frame << 12 | 0x013}}));
    EXPECT_EQ(sim::hv().rmp_state(page), (sim::rmp_entry{false, false}));
    EXPECT_EQ(sim::hv().registered_frame, frame);
    EXPECT_EQ(active_ghcb, &ghcb_storage_page);
}

TEST_F(ghcb_page_life, AnUnconfirmedRegistrationTerminatesWithoutPublishingThePage)
{
    u64 frame = ghcb_address() >> 12;
    // Code and frame must both match. "frame 0" has the right code without the frame, and "wrong
    // code" merely echoes the request.
    struct Case {
        const char* what;
        u64 response;
    } cases[] = {
        {"another frame", (frame + 1) << 12 | 0x013},
        {"frame 0", 0x013},
        {"wrong code", frame << 12 | 0x012},
        {"right frame, another answer", frame << 12 | 0x015},
    };
    for (auto& c : cases) {
        restart();
        map_ghcb_region(1);
        run_as_snp_guest();
        sim::hv().script_msr(0x012, c.response);
        sim::hv().resume_after_termination = true; // even then nothing may use the page
        EXPECT_TRUE(sim::run_until_halt([] { ghcb_page_prepare(); })) << c.what;
        // Reason set 1, code 0, sent through the MSR because the page is not usable yet.
        EXPECT_EQ(sim::hv().terminations, (std::vector<sim::termination>{{1, 0, false, 0}})) << c.what;
        EXPECT_EQ(active_ghcb, nullptr) << c.what;
    }
}

TEST_F(ghcb_page_life, AFailedPreparationLeavesThePagePrivateAndUnpublished)
{
    for (u64 status : {STATUS_SEV_ES, STATUS_SEV_SNP}) {
        restart();
        map_ghcb_region(0); // no page left to split the 2 MiB leaf
        run_as_guest(status);
        // Starts out true, so the false expected below can only come from ghcb_page_prepare.
        bool ok = true;
        static bool* result;
        // Assigned on each pass, because a static initializer would run once and keep pointing at
        // the first pass's ok.
        result = &ok;
        EXPECT_FALSE(sim::run_until_halt([] { *result = ghcb_page_prepare(); }));

        EXPECT_FALSE(ok);
        EXPECT_EQ(active_ghcb, nullptr);
        EXPECT_TRUE(ghcb_mapping().encrypted);
        EXPECT_EQ(sim::hv().rmp_state(ghcb_address()), (sim::rmp_entry{true, true}));
        // Even under SEV-SNP nothing may be sent: the mapping has to change before the page is
        // given up, so a failure there leaves nothing to undo.
        EXPECT_TRUE(sim::hv().msr_log.empty());
        EXPECT_TRUE(sim::hv().pvalidate_log.empty());
    }
}

// ---- release ---------------------------------------------------------------

TEST_F(ghcb_page_life, ReleaseWithoutAPreparedPageDoesNothingAtAll)
{
    map_ghcb_region(1);
    // Missing RDRAND would stop a real release with a message, so silence here shows that the
    // release left before that check.
    report_rdrand(false);
    run_as_snp_guest();
    bool halted;
    std::string out = capture_output(ghcb_page_release, halted);

    EXPECT_FALSE(halted);
    EXPECT_EQ(out, "");
    EXPECT_EQ(sim::cpuid_queries(1), 0) << "RDRAND not looked at";
    // Only the pages that built the mapping are in use, so the spare one was not spent on a split.
    EXPECT_EQ(page_table_pool.used, REGION_MAPPING_PAGES * 0x1000);
    EXPECT_TRUE(sim::hv().msr_log.empty());
}

TEST_F(ghcb_page_life, ReleaseGivesThePageBackPrivateAndUnmapsIt)
{
    for (u64 status : {STATUS_SEV_ES, STATUS_SEV_SNP}) {
        restart();
        map_ghcb_region(1);
        run_as_snp_guest(status);
        // Overrides what restart() reported, and does so before prepared(), because feature
        // detection reads CPUID once.
        report_coherent_encryption(false);
        EXPECT_FALSE(prepared());
        // Preparation under SEV-SNP has already logged its own exchanges, so the release is
        // measured as an increase.
        u64 exchanges_before = sim::hv().msr_log.size();
        bool halted;
        capture_output(ghcb_page_release, halted);

        EXPECT_FALSE(halted);
        auto walked = ghcb_mapping();
        EXPECT_EQ(walked.status, sim::walk_status::not_present);
        // Level 1 shows that just the 4 KiB entry was taken away and the tables above it still
        // stand.
        EXPECT_EQ(walked.level, 1);
        // The 4 KiB entry keeps its frame, with the encryption bit back.
        u64 pte = level1_entry(ghcb_address());
        EXPECT_EQ(pte & ENCRYPTION_BIT, ENCRYPTION_BIT);
        EXPECT_EQ(pte & 0x000FFFFFFFFFF000 & ~ENCRYPTION_BIT, ghcb_address());
        EXPECT_EQ(pte & PTE_PRESENT, 0u);
        if (status == STATUS_SEV_SNP) {
            u64 page = ghcb_address();
            EXPECT_EQ(sim::hv().rmp_state(page), (sim::rmp_entry{true, true}));
            ASSERT_EQ(sim::hv().msr_log.size(), exchanges_before + 1);
            // The same page-state request as in preparation, but with 1 in bits 52-55, which asks
            // for private.
            EXPECT_EQ(sim::hv().msr_log.back(),
                      (sim::msr_exchange{(page & 0x000FFFFFFFFFF000) | 0x0010000000000014, 0x015}));
        }
    }
}

TEST_F(ghcb_page_life, ReleaseStopsWithItsMessages)
{
    struct Case {
        const char* what;
        bool rdrand;
        bool split_page; // a page left in the pool for the split
        const char* message;
    } cases[] = {
        {"no RDRAND", false, true,
         "RDRAND instruction not supported - no trusted source of randomness available\r\n"},
        {"mapping cannot change", true, false, "Can't map GHCB page encrypted"},
    };
    for (auto& c : cases) {
        restart();
        // Each case blocks one step and leaves the other able to succeed, so the message
        // identifies the step that stopped.
        map_ghcb_region(c.split_page ? 1 : 0);
        run_as_guest(STATUS_SEV_ES);
        report_rdrand(c.rdrand);
        // In use without ever having been split: the release must split.
        active_ghcb = &ghcb_storage_page;
        bool halted;
        std::string out = capture_output(ghcb_page_release, halted);
        EXPECT_TRUE(halted) << c.what;
        EXPECT_EQ(out, std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted") << c.what;
    }
}

// ---- the refusal -------------------------------------------------------------

TEST_F(ghcb_page_life, NothingToRefuseReturnsAndTouchesNothing)
{
    // The second status lacks bit 2, SEV-SNP, so its extra bit 3 must not count. The third sets
    // bits 0-2, 8, 9, 14 and 17, none of which may be refused.
    struct Case {
        const char* what;
        u64 status;
    } cases[] = {
        {"no encrypted guest", 0},
        {"SEV-ES with a bit SEV-SNP would refuse", 0x3 | 0x8},
        {"SEV-SNP with every known bit", 0x24307},
    };
    for (auto& c : cases) {
        restart();
        map_ghcb_region(1);
        run_as_snp_guest(c.status);
        EXPECT_FALSE(refused()) << c.what;
        EXPECT_TRUE(sim::hv().msr_log.empty()) << c.what;
        EXPECT_TRUE(sim::hv().exit_log.empty()) << c.what;
        // The page must not even be prepared when there is nothing to report.
        EXPECT_EQ(active_ghcb, nullptr) << c.what;
        EXPECT_TRUE(ghcb_mapping().encrypted) << c.what;
    }
}

TEST_F(ghcb_page_life, UnknownBitsTravelInAPageCarriedTermination)
{
    // Only the unknown bits are reported. 0x10C is bits 2, 3 and 8; bits 2 and 8 are known, which
    // leaves 0x8. It also lacks bits 0 and 1, so bit 2 alone makes the guest SEV-SNP.
    struct Case {
        u64 status, unknown;
    } cases[] = {{0x10C, 0x8}, {0x7 | 1ull << 63, 1ull << 63}, {0x24307 | 0x10, 0x10}};
    for (auto& c : cases) {
        restart();
        map_ghcb_region(1);
        run_as_snp_guest(c.status);
        EXPECT_TRUE(refused());

        EXPECT_EQ(sim::hv().terminations, (std::vector<sim::termination>{{0, 2, true, c.unknown}}));
        ASSERT_EQ(sim::hv().exit_log.size(), 1u);
        // The hypervisor's leak check ran at the exit: only the three SW
        // fields were there.
        EXPECT_EQ(sim::hv().exit_log[0], (sim::exit_record{ghcb_address(), 0x8000FFFE, 0x20, c.unknown, 0, 0}));
        // The hypervisor ended the guest at the exit, so the halt behind it was not reached.
        EXPECT_EQ(sim::cpu().halts, 0);
    }
}

TEST_F(ghcb_page_life, NothingAnEarlierExitLeftTravelsWithTheRefusal)
{
    map_ghcb_region(1);
    run_as_snp_guest(0x10C);
    EXPECT_FALSE(prepared());
    // An earlier exit's inputs and answers, and its header.
    ghcb_storage_page.rax = 0x8000001F;
    ghcb_storage_page.rbx = 0x16F;
    ghcb_storage_page.xcr0 = 1;
    ghcb_storage_page.sw_scratch = ghcb_address() + 0x800;
    ghcb_storage_page.shared_buffer[5] = 0x42;
    // Sets a valid bit along with the value, so the bitmap has to be cleared as well as the field
    // bytes.
    ghcb_set(&ghcb_storage_page, ghcb_field::rdx, 3);
    ghcb_storage_page.protocol_version = 2;
    EXPECT_TRUE(refused());

    EXPECT_EQ(sim::hv().terminations, (std::vector<sim::termination>{{0, 2, true, 0x8}}));
    EXPECT_EQ(ghcb_storage_page.protocol_version, 2);
}

TEST_F(ghcb_page_life, WithoutLevelTwoOrAPageTheRefusalUsesTheMsrProtocol)
{
    // The level 1 and level 0 cases have a spare page, so the level alone rules the page out. The
    // last has the level but cannot split the leaf.
    struct Case {
        const char* what;
        u16 level;
        u64 spare_pages;
    } cases[] = {{"level 1", 1, 1}, {"level 0", 0, 1}, {"page cannot be prepared", 2, 0}};
    for (auto& c : cases) {
        restart();
        map_ghcb_region(c.spare_pages);
        run_as_snp_guest(0x10C);
        ghcb_protocol_level = c.level;
        EXPECT_TRUE(refused()) << c.what;
        EXPECT_EQ(sim::hv().terminations, (std::vector<sim::termination>{{0, 2, false, 0}})) << c.what;
        // Code 0x100 asks for termination, with the reason set in bits 12-15 and the reason code
        // from bit 16: 0x20100 is set 0, code 2. It has no room for the unknown bits, hence the
        // zero detail above.
        EXPECT_EQ(sim::hv().msr_log, exchanges({{0x20100, 0x20100}})) << c.what;
        EXPECT_TRUE(sim::hv().exit_log.empty()) << c.what;
    }
}

TEST_F(ghcb_page_life, ARefusalTheHypervisorIgnoresHalts)
{
    map_ghcb_region(1);
    run_as_snp_guest(0x10C);
    // Lets the guest run on after asking to be terminated, which is the one way to reach the final
    // halt.
    sim::hv().resume_after_termination = true;
    EXPECT_TRUE(refused());
    // One request and then the halt: the refusal neither repeats itself nor falls back to the MSR
    // protocol.
    EXPECT_EQ(sim::hv().terminations.size(), 1u);
    EXPECT_EQ(sim::cpu().halts, 1);
}

} // namespace
} // namespace guest_testing
