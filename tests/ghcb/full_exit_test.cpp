// Full exits through the GHCB page: what the page carries at the exit (at
// literal offsets), how the answer is classified, the page test, and the
// hypervisor's protocol and leak checks that every later exit relies on.
#include "guest_fixture.h"

#include <gtest/gtest-spi.h>

#include <array>

namespace guest_testing {
namespace {

namespace L = sim::ghcb_layout;

// Answered by the handlers the tests install with on_exit, except in AnExitNoHandlerAnswersFails,
// which sends it with none in place.
constexpr u64 TEST_EXIT = 0x72;

// Reads through memcpy, so the offset needs no alignment and no struct layout is involved. Eight
// bytes must fit, so 4088 is the highest offset it accepts.
u64 at(const std::array<u8, 4096>& page, u64 offset)
{
    u64 v;
    std::memcpy(&v, page.data() + offset, 8);
    return v;
}

class full_exit_test : public guest_machine {
protected:
    // An exit that needs RAX, RCX and XCR0 and answers with the scripted
    // status, keeping a copy of the page as the hypervisor saw it.
    void answer_with(u64 info1, u64 info2)
    {
        sim::exit_handler h;
        // Names the fields allowed besides the exit fields. It must match what submit() sets, or
        // the leak check fails the exit.
        h.contents = [](const sim::full_exit&) { return sim::exit_contents({L::RAX, L::RCX, L::XCR0}); };
        h.answer = [this, info1, info2](sim::full_exit& e) {
            // Copied before the outputs are written, so seen holds only what the guest sent. The
            // live page no longer shows that after the exit, because its valid bits then describe
            // the answer.
            std::memcpy(seen.data(), e.page, seen.size());
            e.output(L::RBX, 0x1234);
            e.status_info_1 = info1;
            e.status_info_2 = info2;
        };
        sim::hv().on_exit(TEST_EXIT, h);
    }

    ghcb_call_result submit(vc_context& ctx)
    {
        ghcb_set(&ghcb_storage_page, ghcb_field::rax, 0x8000001F);
        // Zero still goes through ghcb_set, because an input needs its valid bit whatever its
        // value. The expected bitmap below has bit 97 set for it.
        ghcb_set(&ghcb_storage_page, ghcb_field::rcx, 0);
        ghcb_set(&ghcb_storage_page, ghcb_field::xcr0, 1);
        return ghcb_submit_exit(&ghcb_storage_page, &ctx, TEST_EXIT, 0x11, 0x22);
    }

    std::array<u8, 4096> seen{};
};

TEST_F(full_exit_test, TheExitCarriesHeaderExitFieldsAndTheCallersInputs)
{
    // Has to equal the version negotiated with the simulated hypervisor, which is 2 unless a test
    // lowers it. The same number is expected at 0xFFA.
    ghcb_protocol_level = 2;
    answer_with(0, 0);
    vc_context ctx{};
    EXPECT_EQ(submit(ctx), ghcb_call_result::success);

    ASSERT_EQ(sim::hv().exit_log.size(), 1u);
    EXPECT_EQ(sim::hv().exit_log[0], (sim::exit_record{ghcb_address(), 0x72, 0x11, 0x22, 0, 0}));
    // Literal offsets catch a misplaced struct member, which a comparison through the struct
    // itself would accept.
    EXPECT_EQ(at(seen, 0x390), 0x72u);
    EXPECT_EQ(at(seen, 0x398), 0x11u);
    EXPECT_EQ(at(seen, 0x3A0), 0x22u);
    EXPECT_EQ(at(seen, 0x1F8), 0x8000001Fu);
    EXPECT_EQ(at(seen, 0x3E8), 1u);
    EXPECT_EQ(seen[0xFFA], 2);
    EXPECT_EQ(seen[0xFFB], 0);
    // Valid bitmap: RAX bit 63, RCX bit 97, SW_EXITCODE/INFO1/INFO2 bits
    // 114-116, XCR0 bit 125; no other bit.
    const u8 bitmap[16] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0x02, 0, 0x1C, 0x20};
    // A field's bit number is its offset divided by 8, and bit n sits in byte n / 8. RAX at 0x1F8
    // gives 63, so byte 7 is 0x80; XCR0 at 0x3E8 gives 125, so byte 15 is 0x20.
    EXPECT_EQ(0, std::memcmp(seen.data() + 0x3F0, bitmap, 16));
    // The caller reads the outputs afterwards.
    EXPECT_TRUE(ghcb_is_valid(&ghcb_storage_page, ghcb_field::rbx));
    // The input's valid bit must be gone after the exit, so a caller cannot mistake its own RAX
    // for an output.
    EXPECT_FALSE(ghcb_is_valid(&ghcb_storage_page, ghcb_field::rax));
    EXPECT_EQ(ghcb_get(&ghcb_storage_page, ghcb_field::rbx), 0x1234u);
}

TEST_F(full_exit_test, UsageIsWrittenZeroOverWhatThePageHeld)
{
    ghcb_protocol_level = 1;
    // The model otherwise negotiates 2 and would fail an exit that carries version 1.
    sim::hv().highest_version = 1;
    // Planted leftovers. A submit that filled in only blank header fields would let the 5 and the
    // 9 through.
    ghcb_storage_page.usage = 5;
    ghcb_storage_page.protocol_version = 9;
    answer_with(0, 0);
    vc_context ctx{};
    submit(ctx);
    EXPECT_EQ(seen[0xFFA], 1);
    const u8 zero_usage[4] = {};
    EXPECT_EQ(0, std::memcmp(seen.data() + 0xFFC, zero_usage, 4));
}

TEST_F(full_exit_test, TheAnswerIsClassifiedFromExitInfo1AndTheInjectedEvent)
{
    // A marker no case delivers, so a vector or error code that should have been left alone can be
    // told from one written as zero.
    constexpr u64 UNTOUCHED = 0xAAAAAAAAAAAAAAAA;
    // In info2, bits 0-7 hold the vector, 8-10 the type, 11 the error-code-valid flag, 31 the
    // valid flag and 32-63 the error code. So 0x0000001280000B0D is vector 13, type 3, with error
    // code 0x12, while 0x30D in the low bits drops bit 11 and the error code must be ignored.
    struct Case {
        const char* what;
        u64 info1, info2;
        ghcb_call_result result;
        u64 vector, error_code;
    } cases[] = {
        {"done", 0, 0, ghcb_call_result::success, UNTOUCHED, UNTOUCHED},
        {"done, upper half ignored", 0xFFFFFFFF00000000, 0x80000306, ghcb_call_result::success, UNTOUCHED, UNTOUCHED},
        {"error", 2, 0, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"error with an event", 2, 0x80000306, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"#UD exception", 1, 0x80000306, ghcb_call_result::exception, 6, UNTOUCHED},
        {"#GP with error code", 1, 0x0000001280000B0D, ghcb_call_result::exception, 13, 0x12},
        {"#GP, error code not valid", 1, 0x000000128000030D, ghcb_call_result::exception, 13, UNTOUCHED},
        {"#PF is not passed on", 1, 0x0000000280000B0E, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"#UD as NMI type", 1, 0x80000206, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"#GP as software interrupt", 1, 0x8000040D, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"event without its valid bit", 1, 0x0000030D, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"#BP exception", 1, 0x80000303, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
        {"no event", 1, 0, ghcb_call_result::hypervisor_error, UNTOUCHED, UNTOUCHED},
    };
    for (auto& c : cases) {
        // Must come first in the pass, since it zeroes the page and sets ghcb_protocol_level back
        // to 0.
        start_machine();
        ghcb_protocol_level = 2;
        answer_with(c.info1, c.info2);
        vc_context ctx{};
        ctx.exception_vector = ctx.exception_error_code = UNTOUCHED;
        EXPECT_EQ(submit(ctx), c.result) << c.what;
        EXPECT_EQ(ctx.exception_vector, c.vector) << c.what;
        EXPECT_EQ(ctx.exception_error_code, c.error_code) << c.what;
    }
}

TEST_F(full_exit_test, ThePageTestCoversExactlyTheGhcbPage)
{
    u64 base = ghcb_address();
    // The cases sit on both edges of the page. The last differs from base only in bit 63, so a
    // test that drops high address bits would wrongly accept it.
    struct Case {
        u64 address;
        bool inside;
    } cases[] = {{base, true}, {base + 1, true}, {base + 0x800, true}, {base + 0xFFF, true},
                 {base + 0x1000, false}, {base - 1, false}, {0, false}, {base | 1ull << 63, false}};
    for (auto& c : cases)
        EXPECT_EQ(address_in_ghcb_page(c.address), c.inside) << std::hex << c.address - base;
}

// ---- the hypervisor's checks of every full exit ---------------------------

TEST(ghcb_leak_check, HoldsExactlyTheExpectedFields)
{
    // Each rejected case has one defect. In "an extra valid bit", 0x02 at 0x3FC is bit 97, RCX,
    // which is not expected; in "SW_EXITINFO2 not marked", 0x0C covers bits 114 and 115 but leaves
    // out 116.
    struct Case {
        const char* what;
        std::vector<std::pair<u64, u8>> bytes; // offset, value
        bool rax_is_input;
        u64 buffer_bytes;
        bool holds;
    } cases[] = {
        // 0x3FE = 0x1C: bits 114-116, the three SW fields.
        {"exit fields only", {{0x390, 0x72}, {0x3FE, 0x1C}}, false, 0, true},
        {"an input and its bit", {{0x1F8, 1}, {0x3F7, 0x80}, {0x3FE, 0x1C}}, true, 0, true},
        {"zero input, bit set", {{0x3F7, 0x80}, {0x3FE, 0x1C}}, true, 0, true},
        {"version and usage are not the leak check's", {{0x3FE, 0x1C}, {0xFFA, 2}, {0xFFC, 1}}, false, 0, true},
        {"buffer bytes in use", {{0x3FE, 0x1C}, {0x800, 1}, {0x803, 4}}, false, 4, true},
        {"a stale register", {{0x3FE, 0x1C}, {0x318, 1}}, false, 0, false},
        {"a stale byte past the buffer in use", {{0x3FE, 0x1C}, {0x804, 1}}, false, 4, false},
        {"an input's bit missing", {{0x1F8, 1}, {0x3FE, 0x1C}}, true, 0, false},
        {"an extra valid bit", {{0x3F7, 0x80}, {0x3FE, 0x1C}, {0x3FC, 0x02}}, true, 0, false},
        {"SW_EXITINFO2 not marked", {{0x3FE, 0x0C}}, false, 0, false},
        {"the reserved end of the page", {{0x3FE, 0x1C}, {0xFF5, 1}}, false, 0, false},
    };
    for (auto& c : cases) {
        alignas(4096) static u8 page[4096];
        // The page is static, so bytes from the previous case would otherwise remain and decide
        // this one.
        std::memset(page, 0, sizeof page);
        for (auto [offset, value] : c.bytes)
            page[offset] = value;
        auto expected = c.rax_is_input ? sim::exit_contents({L::RAX}, c.buffer_bytes)
                                       : sim::exit_contents({}, c.buffer_bytes);
        EXPECT_EQ(bool(sim::ghcb_holds_exactly(page, expected)), c.holds) << c.what;
    }
}

class protocol_check : public guest_machine {
protected:
    static void only_exit_fields()
    {
        // With contents left unset, the exit may carry nothing beyond the exit code and its two
        // info fields.
        sim::exit_handler h;
        h.answer = [](sim::full_exit&) {};
        sim::hv().on_exit(TEST_EXIT, h);
    }
    static void submit() { ghcb_submit_exit(&ghcb_storage_page, nullptr, TEST_EXIT, 0, 0); }
};

TEST_F(protocol_check, AnExitWithAnotherVersionThanNegotiatedFails)
{
    only_exit_fields();
    ghcb_protocol_level = 1;
    // The macro wants exactly one non-fatal failure containing this text, so a second complaint
    // from the model would fail the test as well.
    EXPECT_NONFATAL_FAILURE(submit(), "with protocol version 1, negotiated 2");
}

TEST_F(protocol_check, AStaleFieldFailsTheLeakCheck)
{
    only_exit_fields();
    ghcb_protocol_level = 2;
    // Written directly rather than through ghcb_set, so no valid bit is set. The leak check has to
    // find the byte by its value alone.
    ghcb_storage_page.rdx = 7;
    EXPECT_NONFATAL_FAILURE(submit(), "non-zero byte 0x7 at RDX (0x310)");
}

// Sets registration and page state independently, so each failing call breaks one condition while
// the other holds.
void snp_exit(bool registered, bool shared)
{
    sim::cpu().msrs[MSR_SEV_STATUS] = STATUS_SEV_SNP;
    ghcb_protocol_level = 2;
    u64 page = reinterpret_cast<u64>(&ghcb_storage_page);
    // Registration is by frame number, the page address shifted right by 12, while the RMP state
    // below is set by address.
    sim::hv().registered_frame = registered ? std::optional<u64>(page >> 12) : std::nullopt;
    sim::hv().set_rmp_state(page, shared ? sim::rmp_entry{false, false} : sim::rmp_entry{true, true});
    ghcb_submit_exit(&ghcb_storage_page, nullptr, TEST_EXIT, 0, 0);
}
void snp_exit_unregistered() { snp_exit(false, true); }
void snp_exit_private() { snp_exit(true, false); }

TEST_F(protocol_check, UnderSnpAnExitNeedsTheRegisteredSharedPage)
{
    only_exit_fields();
    EXPECT_NONFATAL_FAILURE(snp_exit_unregistered(), "unregistered page");
    EXPECT_NONFATAL_FAILURE(snp_exit_private(), "a page the hypervisor cannot read (private)");
    snp_exit(true, true);
    // Rejected exits are logged too: two failures and the accepted one make three.
    EXPECT_EQ(sim::hv().exit_log.size(), 3u);
}

TEST_F(protocol_check, AnExitNoHandlerAnswersFails)
{
    ghcb_protocol_level = 2;
    EXPECT_NONFATAL_FAILURE(submit(), "that no handler answers");
}

} // namespace
} // namespace guest_testing
