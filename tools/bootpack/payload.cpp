/*
 * Turns a parsed kernel into a compressed payload plus a record of facts about it, and converts
 * that record to and from key=value text. build_payload runs examine_kernel, unpacked_image,
 * xz_compress and analyse_stream in that order, later steps working on what earlier ones produced,
 * and stops at the first failure. The writer and the reader of the text share one table of keys
 * and fields, so the two cannot drift apart, and both the build and the reader pass the version
 * text through check_version_text.
 */
#include "payload.h"

#include "elf64.h"
#include "hex.h"
#include "setup/layout.h"
#include "xz_pack.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

namespace bootpack {

bool check_version_text(const std::string& text, std::string& error)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up could compare as negative and be taken for control
        // characters; as it is they pass.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            error = "the version note's text holds the control character " + tools::hex(c) + " at byte " +
                    std::to_string(i) + " (the kernel facts carry it as one line)";
            return false;
        }
    }
    // The 1 is the terminating NUL: a text of exactly RM_VERSION_TEXT_LIMIT - 1 bytes passes, one
    // byte more is refused.
    if (text.size() + 1 > RM_VERSION_TEXT_LIMIT) {
        error = "the version note's text of " + std::to_string(text.size()) + " bytes does not fit the image's " +
                std::to_string(RM_VERSION_TEXT_LIMIT - 1) + "-byte version text";
        return false;
    }
    return true;
}

payload build_payload(const tools::elf::file& kernel, const std::string& scratch_dir, std::string& error)
{
    // packed stays empty until the last check has passed, so every early return signals failure
    // through it, even when unpacked is already filled.
    payload out;
    auto layout = examine_kernel(kernel, error);
    if (!layout || !check_version_text(layout->version_text, error))
        return out;
    // examine_kernel keeps the unpacked image inside the kernel's mapping
    // area, so its length fits the 32-bit field.
    static_assert(KERNEL_MAPPING_SPAN <= std::numeric_limits<std::uint32_t>::max());
    out.unpacked = unpacked_image(kernel, layout->relocations);
    auto stream = xz_compress(out.unpacked, scratch_dir, error);
    stream_layout sl{};
    if (stream.empty() || !analyse_stream(stream, sl, error))
        return out;
    // The size summed from the chunk headers must agree with the image that went in; output_lead
    // comes from the same walk.
    if (sl.unpacked_size != out.unpacked.size()) {
        error = "xz stream holds " + std::to_string(sl.unpacked_size) + " bytes instead of " +
                std::to_string(out.unpacked.size());
        return out;
    }

    auto& f = out.facts;
    f.memory_footprint = layout->memory_footprint;
    f.text_length = layout->text_length;
    f.unpacked_length = std::uint32_t(out.unpacked.size());
    f.relocation_span = layout->relocation_span;
    f.output_lead = sl.output_lead;
    f.version_text = layout->version_text;
    f.relocation_counts[0] = layout->relocations.a.size();
    f.relocation_counts[1] = layout->relocations.b.size();
    f.relocation_counts[2] = layout->relocations.c.size();

    out.packed = std::move(stream);
    // The length goes out in the host's byte order, least significant byte first on x86:
    // 0x01020304 is appended as 04 03 02 01.
    unsigned char length[4];
    std::memcpy(length, &f.unpacked_length, 4);
    out.packed.insert(out.packed.end(), length, length + 4);
    // Taken after the insert, so it counts the four length bytes too: a 1000-byte stream gives
    // 1004.
    f.packed_length = std::uint32_t(out.packed.size());
    return out;
}

namespace {

// The numeric facts in file order, each with its field of one of the two
// widths.
template <class Facts> auto numeric_fields(Facts& f)
{
    // Each entry sets exactly one of the two pointers. Their types follow the constness of Facts,
    // so one table serves both the writer's const record and the reader, which stores through it.
    // They point into f, which must outlive the array.
    struct field {
        const char* key;
        decltype(&f.memory_footprint) wide;
        decltype(&f.packed_length) narrow;
    };
    return std::array<field, 9>{{
        {"packed_length", nullptr, &f.packed_length},
        {"unpacked_length", nullptr, &f.unpacked_length},
        {"kernel_memory_footprint", &f.memory_footprint, nullptr},
        {"kernel_text_length", &f.text_length, nullptr},
        {"relocation_span", &f.relocation_span, nullptr},
        {"output_lead", &f.output_lead, nullptr},
        {"relocations_a", &f.relocation_counts[0], nullptr},
        {"relocations_b", &f.relocation_counts[1], nullptr},
        {"relocations_c", &f.relocation_counts[2], nullptr},
    }};
}

constexpr char VERSION_TEXT_KEY[] = "version_text";

// A number only in the one form format_facts writes, tools::hex's: no sign,
// blank, leading zero, upper case or trailing text, and within 64 bits.
bool parse_number(const std::string& value, std::uint64_t& v)
{
    // from_chars knows no 0x prefix and stops quietly at the first non-digit; the comparison with
    // hex(v) catches what it lets through. 0x1f passes, while 0x01f and 0x1F also read as 31 but
    // are written 0x1f, so they fail, as does a bare 1f. Zero is accepted only as 0.
    const char* digits = value.c_str() + (value.rfind("0x", 0) == 0 ? 2 : 0);
    return std::from_chars(digits, value.c_str() + value.size(), v, 16).ec == std::errc() && tools::hex(v) == value;
}

} // namespace

std::string format_facts(const kernel_facts& f)
{
    std::string out;
    for (const auto& field : numeric_fields(f))
        out += std::string(field.key) + "=" + tools::hex(field.wide ? *field.wide : *field.narrow) + "\n";
    // Written as it stands, so the text must already have passed check_version_text, as
    // build_payload ensures.
    out += std::string(VERSION_TEXT_KEY) + "=" + f.version_text + "\n";
    return out;
}

bool parse_facts(const std::string& text, kernel_facts& f, std::string& error)
{
    // format_facts ends every line, the last one too: a file without the
    // last newline was cut.
    if (text.empty() || text.back() != '\n') {
        error = "kernel facts: the file does not end with a newline";
        return false;
    }
    std::istringstream in(text);
    std::set<std::string> seen;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // Only the first = splits the line, so a version text may hold more of them:
        // version_text=a=b gives a=b.
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            error = "kernel facts: line " + std::to_string(number) + " is not key=value";
            return false;
        }
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A later line must not quietly replace what an earlier one said.
        if (!seen.insert(key).second) {
            // A repeated key was accepted on an earlier line, so it is a known one and needs no
            // escaping here, unlike the unknown key below.
            error = "kernel facts: " + key + " appears twice";
            return false;
        }
        if (key == VERSION_TEXT_KEY) {
            if (!check_version_text(value, error)) {
                error = "kernel facts: version_text: " + error;
                return false;
            }
            f.version_text = value;
            continue;
        }
        // Values go into f as lines are read, so f may be partly filled when a later line fails.
        auto fields = numeric_fields(f);
        auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& d) { return key == d.key; });
        if (field == fields.end()) {
            error = "kernel facts: unknown key " + tools::elf::printable(key);
            return false;
        }
        std::uint64_t v = 0;
        if (!parse_number(value, v)) {
            error = "kernel facts: bad value for " + key;
            return false;
        }
        // A narrow field refuses what it cannot hold instead of cutting it: 0x100000000 would
        // otherwise become 0.
        if (field->wide) {
            *field->wide = v;
        } else if (v > std::numeric_limits<std::uint32_t>::max()) {
            error = "kernel facts: " + key + " " + value + " does not fit in 32 bits";
            return false;
        } else {
            *field->narrow = std::uint32_t(v);
        }
    }
    // A missing value would read as 0: a buffer sized for no kernel.
    auto missing = [&](const char* key) {
        // Asks seen and not the field, because a written 0 is a value that is present.
        if (seen.count(key))
            return false;
        error = std::string("kernel facts: no line for ") + key;
        return true;
    };
    for (const auto& field : numeric_fields(f))
        if (missing(field.key))
            return false;
    return !missing(VERSION_TEXT_KEY);
}

} // namespace bootpack
