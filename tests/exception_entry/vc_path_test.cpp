// No intercepted instruction on the #VC handlers' own path, checked on the
// linked image: the call graph from both 64-bit handlers (direct calls and
// tail jumps, as objdump disassembles them) reaches only the instructions
// an SEV-ES guest may execute inside a #VC handler. An intercepted one there
// would raise #VC inside the handler.

// GCC 12 at -O2 warns that std::regex's compiler moves a std::function
// member it may not have set (std_function.h, inlined from
// regex_automaton.h): a false positive. The warning is placed in that
// header, so it is quietened for the header's own lines only, included
// here before anything else includes it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#pragma GCC diagnostic pop
#endif

#include "support/protected_image.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using graph = std::map<std::string, std::vector<std::string>>; // function -> instructions

graph disassemble()
{
    graph functions;
    std::istringstream lines(image_test::protected_image::disassembly("-d --no-show-raw-insn -C"));
    static const std::regex header(R"(^[0-9a-f]+ <(.+)>:$)");
    static const std::regex instruction(R"(^\s+[0-9a-f]+:\s+(.*)$)");
    std::string current;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_match(l, m, header)) {
            current = m[1];
            functions[current];
        } else if (!current.empty() && std::regex_match(l, m, instruction)) {
            functions[current].push_back(m[1]);
        }
    }
    return functions;
}

std::set<std::string> callees(const graph& g, const std::string& f)
{
    static const std::regex transfer(R"(^(call|jmp)\S*\s+[0-9a-f]+ <([^+>]+)(\+0x[0-9a-f]+)?>)");
    std::set<std::string> out;
    auto it = g.find(f);
    if (it == g.end())
        return out;
    for (auto& ins : it->second) {
        std::smatch m;
        if (std::regex_search(ins, m, transfer) && m[2] != f)
            out.insert(m[2]);
    }
    return out;
}

// Instructions an SEV-ES guest cannot execute without a #VC (or that stop
// it), by mnemonic.
bool intercepted(const std::string& ins)
{
    static const std::regex r(
        R"(^(cpuid|rdtscp?|in|out|ins[bwl]?|outs[bwl]?|rdmsr|wrmsr|xsetbv|hlt|invd|wbinvd|monitor|mwait|rdpmc|vmmcall|vmgexit|int3?|rdpru)(\s|$))");
    return std::regex_search(ins, r);
}

struct path {
    std::map<std::string, std::string> reached_from; // function -> caller
    std::map<std::string, std::vector<std::string>> sites; // function -> its intercepted instructions
};

path walk(const graph& g, std::vector<std::string> roots, const std::set<std::string>& stops)
{
    path p;
    for (auto& r : roots)
        p.reached_from[r] = "";
    while (!roots.empty()) {
        std::string f = roots.back();
        roots.pop_back();
        auto it = g.find(f);
        if (it != g.end())
            for (auto& ins : it->second)
                if (intercepted(ins))
                    p.sites[f].push_back(ins);
        if (stops.count(f))
            continue;
        for (auto& c : callees(g, f))
            if (!p.reached_from.count(c)) {
                p.reached_from[c] = f;
                roots.push_back(c);
            }
    }
    return p;
}

TEST(vc_handler_path, ReachesNoInterceptedInstruction)
{
    graph g = disassemble();
    ASSERT_TRUE(g.count("ghcb_vc_exception_handler")) << "no disassembly of " << image_test::protected_image::path();
    // The channel itself: the GHCB MSR is not intercepted, VMGEXIT is the
    // exit, and the termination request halts after it.
    const std::set<std::string> channel = {"boot::x86::read_ghcb_msr()", "boot::x86::write_ghcb_msr(unsigned long)",
                                           "boot::x86::vmgexit()", "ghcb_msr_request_termination"};
    path p = walk(g, {"ghcb_vc_exception_handler", "early_vc_exception_handler"}, channel);

    // Two sites stay, each reached only from where it is listed:
    // - the CPUID table's XSAVE size of leaf 0xD sub-leaf 1 reads the XSS
    //   MSR when the table reports XSAVES: an RDMSR, which the nested-#VC
    //   guard turns into the (0, 0) termination;
    // - feature detection (CPUID) behind snp_assign_page_private, which the
    //   preparation reaches only to undo a failed attribute change; a failed
    //   change has changed nothing, so the undo fails before it gets there.
    const std::map<std::string, std::string> known = {
        {"boot::x86::read_msr(unsigned int)",
         "boot::cpuid_table_resolve(boot::ghcb_page*, boot::vc_context*, boot::cpuid_record*)"},
        {"boot::x86::cpuid(unsigned int, unsigned int)", "boot::detect_cpu_features()"},
    };
    for (auto& [f, ins] : p.sites) {
        if (channel.count(f))
            continue;
        if (auto k = known.find(f); k != known.end()) {
            EXPECT_EQ(p.reached_from[f], k->second) << f << " reached from elsewhere";
            continue;
        }
        std::string chain = f;
        for (std::string c = p.reached_from[f]; !c.empty(); c = p.reached_from[c])
            chain = c + " -> " + chain;
        ADD_FAILURE() << ins.front() << " in " << chain;
    }
    EXPECT_TRUE(p.reached_from.count("ghcb_page_prepare")) << "the walk follows the handler's calls";
    EXPECT_TRUE(p.reached_from.count("boot::cpuid_table_resolve(boot::ghcb_page*, boot::vc_context*, boot::cpuid_record*)"));
}

} // namespace
