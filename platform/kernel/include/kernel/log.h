// The captured kernel log (test side).
//
// Every _printk record is kept with its level (the marker's digit, or the
// default 4) and its text without the marker. Device messages carry the
// device's name and ": " in front. Set OLVEK_LOG=1 to echo records to
// stderr.
#pragma once

#include <string>
#include <vector>

namespace kernel {

struct log_record {
    int level;
    std::string text;
};

std::vector<log_record> log();
std::string log_text(); // every record's text, concatenated
void clear_log();
// Number of records whose text contains needle.
int log_count(const std::string& needle);

// Dynamic debug: switch the print flag of every descriptor of module whose
// function matches (all functions when function is empty).
int enable_debug(const std::string& module, const std::string& function = "", bool on = true);

struct debug_site_info {
    std::string module, function, file, format;
    unsigned line;
    bool enabled;
};
std::vector<debug_site_info> debug_sites();

} // namespace kernel
