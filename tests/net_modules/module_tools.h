// Helpers of the module tests: binutils output about a module file,
// routing-netlink message bytes, and the leak check around a test.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testing_tools {

std::string run(const std::string& command);

// Dynamic symbols of a module as nm lists them, sanitizer hooks left out.
std::set<std::string> undefined_symbols(const std::string& module);
std::set<std::string> defined_symbols(const std::string& module);
// objdump's disassembly of one function of a module.
std::string disassembly(const std::string& module, const std::string& function);

// One netlink attribute: its type and payload; nested attributes are
// given as their encoded bytes.
struct nl_attr {
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
};
std::vector<std::uint8_t> encode(const std::vector<nl_attr>& attrs);
std::vector<std::uint8_t> text(const std::string& s); // with its NUL
// RTM_NEWLINK (16) or RTM_DELLINK (17) with NLM_F_REQUEST|CREATE|EXCL.
std::vector<std::uint8_t> link_message(std::uint16_t type, const std::vector<nl_attr>& attrs);
// A "dummy" link request with the given extra attributes.
std::vector<std::uint8_t> new_dummy(const std::vector<nl_attr>& attrs = {});

} // namespace testing_tools
