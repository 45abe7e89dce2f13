/*
 * Runs binutils through a shell to report what a module file imports, exports and compiles to, and
 * builds routing-netlink requests as raw bytes. Both symbol queries go through nm_names;
 * disassembly looks the full symbol name up with nm before it calls objdump. On the message side,
 * encode lays out attributes, link_message puts the headers before them, and new_dummy nests one
 * encode result inside another. No state is kept between calls.
 */
#include "module_tools.h"

#include "kernel/loader.h"

#include <cstdio>
#include <sstream>

namespace testing_tools {

// An empty result means that the command could not be started or that it printed nothing; its exit
// status is not passed on.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

namespace {

std::set<std::string> nm_names(const std::string& module, const char* which)
{
    std::set<std::string> names;
    std::istringstream lines(run(std::string(NM) + " -D " + which + " --format=just-symbols " +
                                 MODULE_DIR + "/" + module + ".module"));
    std::string name;
    while (lines >> name)
        if (!kernel::sanitizer_hook(name))
            names.insert(name);
    return names;
}

// Low byte first whatever the host's order: 0x0102 is stored as 02 01.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

} // namespace

std::set<std::string> undefined_symbols(const std::string& module)
{
    return nm_names(module, "--undefined-only");
}

std::set<std::string> defined_symbols(const std::string& module)
{
    return nm_names(module, "--defined-only");
}

std::string disassembly(const std::string& module, const std::string& function)
{
    // A C++ function of internal linkage carries a mangled name
    // ("_ZL10dummy_xmit..."); find it in the full symbol table.
    const std::string file = std::string(MODULE_DIR) + "/" + module + ".module";
    std::istringstream lines(run(std::string(NM) + " --defined-only --format=just-symbols " + file));
    std::string name, symbol;
    // Mangling puts an identifier's length before it, so dummy_xmit is looked for as
    // "10dummy_xmit".
    const std::string mangled = std::to_string(function.size()) + function;
    while (lines >> name)
        if (name == function || (name.rfind("_Z", 0) == 0 && name.find(mangled) != std::string::npos))
            symbol = name;
    if (symbol.empty())
        return "";
    return run(std::string(OBJDUMP) + " -d --no-show-raw-insn --disassemble=" + symbol + " " + file);
}

std::vector<std::uint8_t> encode(const std::vector<nl_attr>& attrs)
{
    std::vector<std::uint8_t> out;
    for (auto& a : attrs) {
        // The length counts the 4 header bytes but not the padding: "dummy" with its NUL gives 4 +
        // 6 = 10, and two zero bytes follow.
        put16(out, static_cast<std::uint16_t>(4 + a.payload.size()));
        put16(out, a.type);
        out.insert(out.end(), a.payload.begin(), a.payload.end());
        while (out.size() % 4)
            out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> text(const std::string& s)
{
    std::vector<std::uint8_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> link_message(std::uint16_t type, const std::vector<nl_attr>& attrs)
{
    std::vector<std::uint8_t> body = encode(attrs);
    std::vector<std::uint8_t> msg;
    put32(msg, static_cast<std::uint32_t>(16 + 16 + body.size())); // nlmsg_len
    put16(msg, type);
    put16(msg, 0x01 | 0x400 | 0x200); // request, create, exclusive
    put32(msg, 1);                   // sequence
    put32(msg, 0);                   // port id
    msg.insert(msg.end(), 16, 0);    // ifinfomsg: family 0, index 0, no flag changes
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

std::vector<std::uint8_t> new_dummy(const std::vector<nl_attr>& attrs)
{
    std::vector<nl_attr> all = attrs;
    // The inner attribute takes 12 bytes with padding, so the outer length is 16.
    all.push_back({18, encode({{1, text("dummy")}})}); // IFLA_LINKINFO { IFLA_INFO_KIND }
    return link_message(16, all);
}

} // namespace testing_tools
