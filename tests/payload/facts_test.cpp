// The kernel facts hold one key a line. A version note whose text would
// add lines, or that the image's 255-byte version text cannot hold, is
// refused when the payload is made (the probe with its note rewritten at
// the ELF note's literal offsets); the layout step refuses a facts file
// that gives a key twice or a value its field cannot hold (the image's own
// facts with one line changed).
#include "support/payload_support.h"
#include "support/protected_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace payload_testing {
namespace {

// An ELF note: namesz, descsz, type (u32 each), the owner with its NUL
// padded to 4, then the text. The version note's owner is "Olvek", type 1.
constexpr uint64_t NOTE_TEXT = 12 + 8;
constexpr uint32_t NOTE_TEXT_ROOM = 0x200;

// The probe with its PT_NOTE holding one version note of this text (and
// room behind it, zero-filled).
bytes probe_with_version(const std::string& text)
{
    bytes elf = read_file(PROBE_ELF_PATH);
    for (const auto& s : segments(elf)) {
        if (s.type != PT_NOTE)
            continue;
        set_le<uint32_t>(elf, s.offset, 6);
        set_le<uint32_t>(elf, s.offset + 4, NOTE_TEXT_ROOM);
        set_le<uint32_t>(elf, s.offset + 8, 1);
        std::copy_n("Olvek\0\0", 8, &elf[s.offset + 12]);
        std::fill_n(&elf[s.offset + NOTE_TEXT], NOTE_TEXT_ROOM, 0);
        std::copy(text.begin(), text.end(), &elf[s.offset + NOTE_TEXT]);
        set_le<uint64_t>(elf, s.header_at + P_FILESZ, NOTE_TEXT + NOTE_TEXT_ROOM);
        set_le<uint64_t>(elf, s.header_at + P_MEMSZ, NOTE_TEXT + NOTE_TEXT_ROOM);
        return elf;
    }
    throw std::runtime_error("the probe has no PT_NOTE");
}

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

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
    };
    const std::string kernel = scratch_path("facts_kernel.elf"), payload = scratch_path("facts.payload"),
                      facts = scratch_path("facts.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kernel, probe_with_version(c.text));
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
    std::remove(kernel.c_str());
    std::remove(payload.c_str());
    std::remove(facts.c_str());
}

TEST(kernel_facts, facts_that_repeat_a_key_or_overflow_a_field_are_refused)
{
    const std::string facts = text_of(read_file(KERNEL_FACTS_PATH));
    const std::string packed = read_facts(KERNEL_FACTS_PATH).at("packed_length"),
                      unpacked = read_facts(KERNEL_FACTS_PATH).at("unpacked_length");
    ASSERT_EQ(packed.rfind("0x", 0), 0u);
    // The same number with a 33rd bit: what a 32-bit field keeps of it is
    // the image's own value.
    const std::string packed_wide = "0x1" + std::string(8 - (packed.size() - 2), '0') + packed.substr(2),
                      unpacked_wide = "0x1" + std::string(8 - (unpacked.size() - 2), '0') + unpacked.substr(2);
    const struct {
        const char* name;
        std::string facts, refusal;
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
    };
    const std::string path = scratch_path("facts_changed.txt"), output = scratch_path("facts_changed.img");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, bytes(c.facts.begin(), c.facts.end()));
        auto r = run(std::string(BOOTPACK_PATH) + " --protected " + image_test::protected_image::path() +
                     " --kernel-facts " + path + " --output " + output);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, "bootpack: " + path + ": kernel facts: " + c.refusal + "\n");
    }
    std::remove(path.c_str());
    std::remove(output.c_str());
}

} // namespace
} // namespace payload_testing
