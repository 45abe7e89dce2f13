/*
 * Answers the guest's CPUID exits from a model that each case can fill, and logs what was asked.
 * serve_cpuid_exits resets that model and puts two lambdas on hv(): the handler reads three inputs
 * and writes four registers, then after_exit withdraws valid bits. Both read the model at exit
 * time, so a case sets answers and tampering after the call.
 */
#include "hypervisor_cpuid.h"

namespace sim {
namespace {

constexpr u64 EXIT_CPUID = 0x72;

boot::x86::cpuid_regs answer_for(u32 leaf, u32 subleaf)
{
    const auto& answers = cpuid_exits().answers;
    if (auto it = answers.find({leaf, subleaf}); it != answers.end())
        return it->second;
    if (auto it = answers.find({leaf, 0}); it != answers.end())
        return it->second;
    return hv().cpuid_for(leaf);
}

} // namespace

cpuid_exit_model& cpuid_exits()
{
    static cpuid_exit_model model;
    return model;
}

void serve_cpuid_exits()
{
    cpuid_exits() = cpuid_exit_model{};
    exit_handler h;
    h.contents = [](const full_exit&) { return exit_contents({ghcb_layout::RAX, ghcb_layout::RCX, ghcb_layout::XCR0}); };
    h.answer = [](full_exit& e) {
        auto& m = cpuid_exits();
        const cpuid_exit_inputs in{e.input(ghcb_layout::RAX), e.input(ghcb_layout::RCX), e.input(ghcb_layout::XCR0)};
        m.log.push_back(in);
        // CPUID takes EAX and ECX: anything above them is not the guest's
        // question.
        EXPECT_EQ(in.rax >> 32, 0u) << "CPUID exit with RAX " << std::hex << in.rax;
        EXPECT_EQ(in.rcx >> 32, 0u) << "CPUID exit with RCX " << std::hex << in.rcx;
        const auto r = answer_for(u32(in.rax), u32(in.rcx));
        // The shift comes first: garbage 1 over EAX 0x16 gives 0x100000016, with the true answer
        // still in the low half.
        e.output(ghcb_layout::RAX, m.upper_half_garbage << 32 | r.eax);
        e.output(ghcb_layout::RBX, m.upper_half_garbage << 32 | r.ebx);
        e.output(ghcb_layout::RCX, m.upper_half_garbage << 32 | r.ecx);
        e.output(ghcb_layout::RDX, m.upper_half_garbage << 32 | r.edx);
        e.status_info_1 = m.status;
    };
    hv().on_exit(EXIT_CPUID, h);
    // There is a single after_exit hook, so this replaces an earlier one.
    hv().after_exit = [](full_exit& e) {
        if (e.exit_code != EXIT_CPUID)
            return;
        for (u64 f : cpuid_exits().unmarked_outputs)
            e.set_valid(f, false);
    };
}

} // namespace sim
