// The kernel facts hold one key a line. A version note whose text would
// add lines, or that the image's 255-byte version text cannot hold, is
// refused when the payload is made (the probe with a version note appended
// at the ELF note's literal offsets); the layout step takes a facts file
// only as bootpack writes it: every key once, each value in its written
// form and field width, no other line (the image's own facts with one line
// changed, added or cut).
#include "support/payload_support.h"
#include "support/protected_image.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace payload_testing {
namespace {

using test_support::scratch_dir;

// An ELF note: namesz, descsz, type (u32 each), the owner with its NUL
// padded to 4, then the text. The version note's owner is "Olvek", type 1.
constexpr uint64_t NOTE_TEXT = 12 + 8;
constexpr uint32_t NOTE_TEXT_ROOM = 0x200;

// The probe with its PT_NOTE moved to a version note of this text (and
// room behind it, zero-filled) appended to the file: the probe's own note
// holds too few bytes for the longest texts. A note is not loaded, so it
// has no address; the relocation area follows it, as it follows any range
// the program headers give.
bytes probe_with_version(const std::string& text)
{
    bytes elf = read_file(PROBE_ELF_PATH);
    for (const auto& s : segments(elf)) {
        if (s.type != PT_NOTE)
            continue;
        const uint64_t note = (elf.size() + 3) & ~uint64_t(3); // notes are 4-byte aligned
        elf.resize(note + NOTE_TEXT + NOTE_TEXT_ROOM, 0);
        set_le<uint32_t>(elf, note, 6);
        set_le<uint32_t>(elf, note + 4, NOTE_TEXT_ROOM);
        set_le<uint32_t>(elf, note + 8, 1);
        std::copy_n("Olvek\0\0", 8, &elf[note + 12]);
        std::copy(text.begin(), text.end(), &elf[note + NOTE_TEXT]);
        set_le<uint64_t>(elf, s.header_at + P_OFFSET, note);
        set_le<uint64_t>(elf, s.header_at + P_VADDR, 0);
        set_le<uint64_t>(elf, s.header_at + P_PADDR, 0);
        set_le<uint64_t>(elf, s.header_at + P_FILESZ, NOTE_TEXT + NOTE_TEXT_ROOM);
        set_le<uint64_t>(elf, s.header_at + P_MEMSZ, 0);
        return elf;
    }
    throw std::runtime_error("the probe has no PT_NOTE");
}

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

// Whether patched holds every byte of the probe in its place, the note's
// program header aside: the note was added, nothing of the kernel
// overwritten.
bool keeps_the_probe(const bytes& probe, const bytes& patched)
{
    uint64_t header = 0;
    for (const auto& s : segments(probe))
        if (s.type == PT_NOTE)
            header = s.header_at;
    return patched.size() >= probe.size() && std::equal(probe.begin(), probe.begin() + header, patched.begin()) &&
           std::equal(probe.begin() + header + PROGRAM_HEADER_SIZE, probe.end(),
                      patched.begin() + header + PROGRAM_HEADER_SIZE);
}

TEST(kernel_facts, version_note_the_facts_cannot_carry_is_refused)
{
    const std::string control = "the version note's text holds the control character ";
    const struct {
        const char* name;
        std::string text;
        std::string refusal; // empty: packed
    } cases[] = {
        {"255 bytes fill the version text", std::string(255, 'v'), ""},
        {"256 bytes", std::string(256, 'v'),
         "the version note's text of 256 bytes does not fit the image's 255-byte version text"},
        // The facts line that would follow replaced bootpack's footprint.
        {"a newline and a facts line", "6.1\nkernel_memory_footprint=0x1000",
         control + "0xa at byte 3 (the kernel facts carry it as one line)"},
        {"a carriage return", "6.1\r", control + "0xd at byte 3 (the kernel facts carry it as one line)"},
        {"a tab", "6.1\t-probe", control + "0x9 at byte 3 (the kernel facts carry it as one line)"},
        {"DEL", "\x7f", control + "0x7f at byte 0 (the kernel facts carry it as one line)"},
        // Bytes above 0x7F are no control characters.
        {"UTF-8", "6.1-\xc3\xa9t\xc3\xa9-\xe2\x80\x94", ""},
    };
    const bytes probe = read_file(PROBE_ELF_PATH);
    const scratch_dir scratch;
    const std::string kernel = scratch / "facts_kernel.elf", payload = scratch / "facts.payload",
                      facts = scratch / "facts.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes patched = probe_with_version(c.text);
        EXPECT_TRUE(keeps_the_probe(probe, patched));
        write_file(kernel, patched);
        std::remove(facts.c_str());
        auto r = run(std::string(BOOTPACK_PATH) + " --kernel " + kernel + " --payload " + payload + " --facts " +
                     facts);
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_EQ(r.output, "bootpack: " + kernel + ": " + c.refusal + "\n");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string written = text_of(read_file(facts));
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 10) << written;
        EXPECT_EQ(read_facts(facts).at("version_text"), c.text);
    }
}

TEST(kernel_facts, facts_not_as_bootpack_writes_them_are_refused)
{
    const std::string facts = text_of(read_file(KERNEL_FACTS_PATH));
    const std::string packed = read_facts(KERNEL_FACTS_PATH).at("packed_length"),
                      unpacked = read_facts(KERNEL_FACTS_PATH).at("unpacked_length");
    ASSERT_EQ(packed.rfind("0x", 0), 0u);
    // The same number with a 33rd bit: what a 32-bit field keeps of it is
    // the image's own value.
    const std::string packed_wide = "0x1" + std::string(8 - (packed.size() - 2), '0') + packed.substr(2),
                      unpacked_wide = "0x1" + std::string(8 - (unpacked.size() - 2), '0') + unpacked.substr(2);
    const std::string first_line = facts.substr(0, facts.find('\n') + 1);
    const struct {
        const char* name;
        std::string facts, refusal; // refusal empty: laid out
    } cases[] = {
        {"a later footprint line", facts + "kernel_memory_footprint=0x1000\n",
         "kernel_memory_footprint appears twice"},
        {"a second version text", facts + "version_text=other\n", "version_text appears twice"},
        {"packed_length wider than 32 bits", with_fact(facts, "packed_length", packed_wide),
         "packed_length " + packed_wide + " does not fit in 32 bits"},
        {"unpacked_length wider than 32 bits",
         with_fact(facts, "unpacked_length", unpacked_wide),
         "unpacked_length " + unpacked_wide + " does not fit in 32 bits"},
        // strtoull takes a sign and gives 2^64 - 1.
        {"a negative count", with_fact(facts, "relocations_a", "-1"), "bad value for relocations_a"},
        {"a count after a blank", with_fact(facts, "relocations_b", " 1"),
         "bad value for relocations_b"},
        // strtoull saturates at 2^64 - 1.
        {"a footprint wider than 64 bits",
         with_fact(facts, "kernel_memory_footprint", "0x10000000000000000"),
         "bad value for kernel_memory_footprint"},
        // Nothing may follow the number's digits.
        {"a number with trailing text", with_fact(facts, "relocations_a", "0x10junk"),
         "bad value for relocations_a"},
        // The missing values read as 0: a buffer sized for a footprint of 0.
        {"a file cut after its first line", first_line, "no line for unpacked_length"},
        // The image would carry "unknown (unknown) #0" for the kernel's text.
        {"no version text line", facts.substr(0, facts.rfind("version_text=")), "no line for version_text"},
        {"a file cut inside its last line", facts.substr(0, facts.size() - 1),
         "the file does not end with a newline"},
        {"a line without =", facts + "kernel_memory_footprint 0x1000\n", "line 11 is not key=value"},
        {"a blank line", facts + "\n", "line 11 is not key=value"},
        // Read up to the NUL, the rest dropped.
        {"a NUL inside a number", with_fact(facts, "relocations_a", std::string("0x1\0" "0", 5)),
         "bad value for relocations_a"},
        {"a NUL inside the version text", with_fact(facts, "version_text", std::string("6.1\0-probe", 10)),
         "version_text: the version note's text holds the control character 0 at byte 3 (the kernel facts carry "
         "it as one line)"},
        {"a version text the image cannot hold", with_fact(facts, "version_text", std::string(256, 'v')),
         "version_text: the version note's text of 256 bytes does not fit the image's 255-byte version text"},
        // format_facts writes 0x and lower-case digits, no leading zero.
        {"a leading 0, read as octal", with_fact(facts, "relocations_a", "010"), "bad value for relocations_a"},
        {"a decimal number", with_fact(facts, "relocations_a", "16"), "bad value for relocations_a"},
        {"upper-case digits", with_fact(facts, "relocations_a", "0xA"), "bad value for relocations_a"},
        {"a zero behind the 0x", with_fact(facts, "relocations_a", "0x0a"), "bad value for relocations_a"},
        // The carriage return would take the terminal back over the line.
        {"an unknown key with control characters", facts + "\x1b[2Kbad\r=1\n", "unknown key \\x1b[2Kbad\\x0d"},
        {"a UTF-8 version text", with_fact(facts, "version_text", "6.1-\xc3\xa9t\xc3\xa9"), ""},
    };
    const scratch_dir scratch;
    const std::string path = scratch / "facts_changed.txt", output = scratch / "facts_changed.img";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, bytes(c.facts.begin(), c.facts.end()));
        auto r = run(std::string(BOOTPACK_PATH) + " --protected " + image_test::protected_image::path() +
                     " --kernel-facts " + path + " --output " + output);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, "");
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, "bootpack: " + path + ": kernel facts: " + c.refusal + "\n");
    }
}

} // namespace
} // namespace payload_testing
