#include "payload.h"

#include "xz_pack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace bootpack {

payload build_payload(const tools::elf::file& kernel, const std::string& scratch_dir, std::string& error)
{
    payload out;
    auto layout = examine_kernel(kernel, error);
    if (!layout)
        return out;
    out.unpacked = unpacked_image(kernel, layout->relocations);
    if (out.unpacked.size() > std::numeric_limits<std::uint32_t>::max()) {
        error = "unpacked kernel image is 4 GiB or larger";
        return out;
    }
    auto stream = xz_compress(out.unpacked, scratch_dir, error);
    stream_layout sl{};
    if (stream.empty() || !analyse_stream(stream, sl, error))
        return out;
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
    unsigned char length[4];
    std::memcpy(length, &f.unpacked_length, 4);
    out.packed.insert(out.packed.end(), length, length + 4);
    f.packed_length = std::uint32_t(out.packed.size());
    return out;
}

std::string format_facts(const kernel_facts& f)
{
    std::ostringstream out;
    auto line = [&](const char* key, std::uint64_t v) {
        char text[80];
        std::snprintf(text, sizeof text, "%s=%#llx\n", key, static_cast<unsigned long long>(v));
        out << text;
    };
    line("packed_length", f.packed_length);
    line("unpacked_length", f.unpacked_length);
    line("kernel_memory_footprint", f.memory_footprint);
    line("kernel_text_length", f.text_length);
    line("relocation_span", f.relocation_span);
    line("output_lead", f.output_lead);
    line("relocations_a", f.relocation_counts[0]);
    line("relocations_b", f.relocation_counts[1]);
    line("relocations_c", f.relocation_counts[2]);
    out << "version_text=" << f.version_text << "\n";
    return out.str();
}

bool parse_facts(const std::string& text, kernel_facts& f, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "version_text") {
            f.version_text = value;
            continue;
        }
        char* end = nullptr;
        std::uint64_t v = std::strtoull(value.c_str(), &end, 0);
        if (value.empty() || *end != 0) {
            error = "kernel facts: bad value for " + key;
            return false;
        }
        if (key == "packed_length")
            f.packed_length = std::uint32_t(v);
        else if (key == "unpacked_length")
            f.unpacked_length = std::uint32_t(v);
        else if (key == "kernel_memory_footprint")
            f.memory_footprint = v;
        else if (key == "kernel_text_length")
            f.text_length = v;
        else if (key == "relocation_span")
            f.relocation_span = v;
        else if (key == "output_lead")
            f.output_lead = v;
        else if (key == "relocations_a")
            f.relocation_counts[0] = v;
        else if (key == "relocations_b")
            f.relocation_counts[1] = v;
        else if (key == "relocations_c")
            f.relocation_counts[2] = v;
        else {
            error = "kernel facts: unknown key " + key;
            return false;
        }
    }
    return true;
}

} // namespace bootpack
