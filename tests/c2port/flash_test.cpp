// Flash programming through the files, as user space does it, checked
// against the flash contents of the target model.
#include <functional>

#include "c2port_fixture.h"
#include "kernel/sysfs.h"

namespace c2test {
namespace {

using Flash = C2PortTest;

constexpr std::uint16_t BLOCK = 512;
constexpr std::uint16_t BLOCKS = 16;
// 512 * 16 = 8192 bytes, well inside what a 16-bit address reaches.
constexpr std::size_t SIZE = BLOCK * BLOCKS;

c2_target::config target_of(std::uint32_t flash_bytes)
{
    c2_target::config cfg;
    cfg.flash_bytes = flash_bytes;
    cfg.device_id = 0x22;
    cfg.revision_id = 0x05;
    return cfg;
}

// Nothing went wrong on the wire during a whole session.
void expect_clean_wire(port& p)
{
    // Each counter stands for a different kind of wire fault, split between the bus and the
    // target, so a failing line tells which side saw it. Call this after the last operation of a
    // test; it checks counts and not single calls.
    EXPECT_EQ(p.bus->count().contentions, 0u);
    EXPECT_EQ(p.bus->count().unmasked_edges, 0u);
    EXPECT_EQ(p.bus->count().stray_ops, 0u);
    EXPECT_EQ(p.target().count().lost_bytes, 0u);
    EXPECT_EQ(p.target().count().garbage_reads, 0u);
    EXPECT_EQ(p.target().count().ignored_commands, 0u);
}

// Follows the order user space has to keep: access first, then reset and the ids, then flash
// access, and only then erase and programming. The image is compared twice, in the target's own
// memory and through the file, so that matching errors in writing and reading cannot cancel out.
TEST_F(Flash, AWholeSessionThroughTheFiles)
{
    port& p = add_port(target_of(SIZE), BLOCK, BLOCKS);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    ASSERT_EQ(write_text(p.file("reset"), "1"), 1);
    // The ids are shown in decimal: 0x22 from target_of reads as 34.
    EXPECT_EQ(read_text(p.file("dev_id")), "34\n");
    EXPECT_EQ(read_text(p.file("rev_id")), "5\n");
    ASSERT_EQ(write_text(p.file("flash_access"), "1"), 1);
    ASSERT_EQ(write_text(p.file("flash_erase"), "1"), 1);

    auto image = random_image(SIZE, 1);
    program(p, image);
    EXPECT_EQ(p.target().flash(), image);
    EXPECT_EQ(read_back(p, SIZE), image);

    // One reset was asked for, so opening, erasing and programming must not have caused another.
    EXPECT_EQ(p.target().count().resets, 1u);
    expect_clean_wire(p);
}

TEST_F(Flash, WithoutAnEraseProgrammingOnlyClearsBits)
{
    c2_target::config cfg = target_of(SIZE);
    // With the low four bits already 0, programming cannot set them again: an image byte 0x3C
    // reads back as 0x3C & 0xF0 = 0x30. This test must not erase first, or the fill would be lost.
    cfg.fill = 0xF0;
    port& p = add_port(cfg, BLOCK, BLOCKS);
    open_flash(p);
    auto image = random_image(1024, 2);
    program(p, image);
    auto back = read_back(p, 1024);
    for (std::size_t i = 0; i < image.size(); ++i)
        ASSERT_EQ(back[i], image[i] & 0xF0) << i;
}

TEST_F(Flash, ReadsAndWritesInOddChunks)
{
    port& p = add_port(target_of(SIZE), BLOCK, BLOCKS);
    open_flash(p);
    ASSERT_EQ(write_text(p.file("flash_erase"), "1"), 1);
    auto image = random_image(1000, 3);
    // A user-space writer hands over 300 bytes at a time; each call takes
    // at most 128 of them and the writer goes on from there.
    for (std::size_t off = 0; off < image.size();) {
        // The offset moves by what was accepted and not by what was offered. With 128 bytes taken
        // each time, 1000 bytes need seven full writes up to 896 and a last one of 104.
        long n = write_at(p.file("flash_data"), image.data() + off,
                          std::min<std::size_t>(300, image.size() - off), off);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 128);
        off += n;
    }
    std::vector<std::uint8_t> back(1000);
    for (std::size_t off = 0; off < back.size();) {
        // 77 is no divisor of the block or of 1000, so reads start at uneven places: twelve of 77
        // bytes reach 924 and the last takes 76.
        long n = read_at(p.file("flash_data"), back.data() + off,
                         std::min<std::size_t>(77, back.size() - off), off);
        ASSERT_GT(n, 0);
        off += n;
    }
    EXPECT_EQ(back, image);
    expect_clean_wire(p);
}

// One call on "flash_data" and what it must do. `wire` says whether the target should see any
// clock edge, which separates a request settled early from one that was really sent.
struct EdgeCase {
    const char* what;
    bool write;
    long long offset;
    std::size_t count;
    long result;
    bool wire;
    const char* message; // null: none
};

TEST_F(Flash, EdgesOfTheFlash)
{
    // Reading at or past the end gives 0 like the end of a file, but writing there is an error,
    // -22 with a message. Requests that cross the end are shortened: 200 bytes at SIZE - 10 become
    // 10, and a read of 4096 at SIZE - 1 becomes 1. Elsewhere a long request is cut to 128. A
    // count of 0 succeeds without a message.
    const EdgeCase cases[] = {
        {"read_last_byte_of_a_long_request", false, SIZE - 1, 4096, 1, true, nullptr},
        {"read_at_the_end", false, SIZE, 16, 0, false, nullptr},
        {"read_past_the_end", false, SIZE + 4096, 16, 0, false, nullptr},
        {"read_nothing", false, 0, 0, 0, false, nullptr},
        {"read_a_long_request_gives_one_block", false, 0, 4096, 128, true, nullptr},
        {"read_negative_offset", false, -1, 16, -22, false, "cannot read test-bus flash\n"},
        {"write_at_the_end", true, SIZE, 16, -22, false, "cannot write test-bus flash\n"},
        {"write_past_the_end", true, SIZE + 1, 16, -22, false, "cannot write test-bus flash\n"},
        {"write_near_the_end", true, SIZE - 10, 200, 10, true, nullptr},
        {"write_a_long_request_gives_one_block", true, 0, 200, 128, true, nullptr},
        {"write_nothing", true, 0, 0, 0, false, nullptr},
        {"write_negative_offset", true, -5, 16, -22, false, "cannot write test-bus flash\n"},
    };
    port& p = add_port(target_of(SIZE), BLOCK, BLOCKS);
    open_flash(p);
    // As large as the longest request in the table, so each case can pass its full count.
    std::vector<std::uint8_t> buf(4096, 0);
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, since the target's edge count goes on growing through the
        // loop.
        unsigned edges = p.target().count().rising_edges;
        outcome o = observe([&] {
            return c.write ? write_at(p.file("flash_data"), buf.data(), c.count, c.offset)
                           : read_at(p.file("flash_data"), buf.data(), c.count, c.offset);
        });
        EXPECT_EQ(o.result, c.result);
        if (c.message)
            EXPECT_EQ(o.messages, std::vector<std::string>{std::string("3:c2port0: ") + c.message});
        else
            EXPECT_TRUE(o.messages.empty());
        if (!c.wire)
            EXPECT_EQ(p.target().count().rising_edges, edges);
        else
            EXPECT_GT(p.target().count().rising_edges, edges);
    }
    expect_clean_wire(p);
}

TEST_F(Flash, BlockParametersOnTheWire)
{
    port& p = add_port(target_of(SIZE), BLOCK, BLOCKS);
    open_flash(p);
    std::uint8_t buf[8] = {};
    // The offset has two different bytes, so a swapped address would show: 0x1234 must go out as
    // 0x12, 0x34, followed by the length 5.
    ASSERT_EQ(read_at(p.file("flash_data"), buf, 5, 0x1234), 5);
    ASSERT_EQ(write_at(p.file("flash_data"), buf, 3, 0x0201), 3);
    ASSERT_EQ(write_text(p.file("flash_erase"), "1"), 1);
    using rec = c2_target::command_record;
    // One record for each of the three calls, in order. The exact match also shows that opening
    // the flash leaves no record and that the erase sends its three fixed bytes.
    EXPECT_EQ(p.target().commands(), (std::vector<rec>{
                                         {0x06, {0x12, 0x34, 5}},
                                         {0x07, {0x02, 0x01, 3}},
                                         {0x03, {0xDE, 0xAD, 0xA5}},
                                     }));
}

// A flash larger than the 16-bit wire addresses reach: the part past
// 64 KiB cannot be addressed, so it reads as the end and refuses writes,
// instead of wrapping to address 0.
TEST_F(Flash, FlashBeyondTheWireAddresses)
{
    // The bus driver describes 128 * 1024 = 131072 bytes while the target has 65536, so the
    // offsets below lie inside the described size but outside the 16-bit addresses.
    port& p = add_port(target_of(0x10000), 128, 1024);
    open_flash(p);
    ASSERT_EQ(write_text(p.file("flash_erase"), "1"), 1);
    std::vector<std::uint8_t> buf(128, 0x00);
    // Compared after the refused calls: an unchanged number proves that no command went out.
    unsigned commands = p.target().commands().size();

    EXPECT_EQ(read_at(p.file("flash_data"), buf.data(), 16, 0x10000), 0);
    EXPECT_EQ(write_at(p.file("flash_data"), buf.data(), 16, 0x10000), -22);
    // Cut to 16 bits this would be 0xFFF0, a valid address, so a wrapped write would go through
    // instead of being refused.
    EXPECT_EQ(write_at(p.file("flash_data"), buf.data(), 16, 0x1FFF0), -22);
    EXPECT_EQ(p.target().commands().size(), commands);
    EXPECT_EQ(p.target().flash()[0], 0xFF);

    // Requests that start inside the reachable part are shortened at 0x10000: one byte is left
    // from 0xFFFF, and 16 from 0xFFF0.
    EXPECT_EQ(read_at(p.file("flash_data"), buf.data(), 4, 0xFFFF), 1);
    EXPECT_EQ(write_at(p.file("flash_data"), buf.data(), 128, 0xFFF0), 16);
    using rec = c2_target::command_record;
    EXPECT_EQ(p.target().commands().back(), (rec{0x07, {0xFF, 0xF0, 16}}));
    // The bytes past the first 16 in the buffer are 0x00, so a write that ran on and wrapped would
    // have cleared this erased byte.
    EXPECT_EQ(p.target().flash()[0], 0xFF);
}

TEST_F(Flash, ATargetThatRefusesCommands)
{
    struct Case {
        const char* what;
        // Takes the port as an argument because each case gets a port of its own, made after the
        // table.
        std::function<long(port&)> op;
        const char* message;
    };
    std::vector<std::uint8_t> buf(16);
    const Case cases[] = {
        {"read", [&](port& p) { return read_at(p.file("flash_data"), buf.data(), 16, 0); },
         "cannot read test-bus flash\n"},
        {"write", [&](port& p) { return write_at(p.file("flash_data"), buf.data(), 16, 0); },
         "cannot write test-bus flash\n"},
        {"erase", [&](port& p) { return write_text(p.file("flash_erase"), "1"); },
         "cannot erase test-bus flash\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c2_target::config cfg = target_of(SIZE);
        cfg.refuse_commands = true;
        port& p = add_port(cfg, BLOCK, BLOCKS);
        open_flash(p);
        outcome o = observe([&] { return c.op(p); });
        // A refusal comes back as -16, unlike the -5 of a target that does not answer.
        EXPECT_EQ(o.result, -16);
        EXPECT_EQ(o.messages, std::vector<std::string>{std::string("3:c2port0: ") + c.message});
        // The refusal came after the command byte; no parameter followed.
        ASSERT_EQ(p.target().commands().size(), 1u);
        EXPECT_TRUE(p.target().commands()[0].params.empty());
        // Removing the port frees id 0 for the next pass; the expected messages name c2port0 each
        // time.
        remove_port(p);
    }
}

// An answer that never comes: the wire error reaches user space with the
// handler's message.
TEST_F(Flash, ATargetThatNeverAnswers)
{
    std::vector<std::uint8_t> buf(16);
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        c2_target::config cfg = target_of(SIZE);
        // The wait for an answer can then end only by the class giving up, which must give -5 and
        // not hang.
        cfg.out_ready_reads = c2_target::FOREVER;
        port& p = add_port(cfg, BLOCK, BLOCKS);
        open_flash(p);
        outcome o = observe([&] {
            return write ? write_at(p.file("flash_data"), buf.data(), 16, 0)
                         : read_at(p.file("flash_data"), buf.data(), 16, 0);
        });
        EXPECT_EQ(o.result, -5);
        EXPECT_EQ(o.messages, std::vector<std::string>{write ? "3:c2port0: cannot write test-bus flash\n"
                                                             : "3:c2port0: cannot read test-bus flash\n"});
        remove_port(p);
    }
}

// A bus driver that describes more flash than the target has: the target
// refuses the block and the class reports it.
TEST_F(Flash, ATargetRefusesABlockOutsideItsFlash)
{
    port& p = add_port(target_of(1024), BLOCK, BLOCKS);
    open_flash(p);
    std::vector<std::uint8_t> buf(16);
    // 1020 + 16 = 1036 passes the target's 1024 bytes but not the 8192 described by the bus
    // driver, so the class sends the request unshortened and the target has to refuse it.
    outcome o = observe([&] { return read_at(p.file("flash_data"), buf.data(), 16, 1020); });
    EXPECT_EQ(o.result, -16);
    EXPECT_EQ(o.messages, std::vector<std::string>{"3:c2port0: cannot read test-bus flash\n"});
}

TEST_F(Flash, TwoPortsWithDifferentFlashSizes)
{
    port& big = add_port(target_of(SIZE), BLOCK, BLOCKS, "big");
    // 64 * 16 = 1024 bytes against 8192 for the big port; each size must show up in the port's own
    // file.
    port& small = add_port(target_of(1024), 64, 16, "small");
    kernel::sysfs::file_stat st{};
    ASSERT_EQ(kernel::sysfs::stat(big.file("flash_data"), st), 0);
    EXPECT_EQ(st.size, SIZE);
    ASSERT_EQ(kernel::sysfs::stat(small.file("flash_data"), st), 0);
    EXPECT_EQ(st.size, 1024u);

    auto big_image = random_image(SIZE, 4);
    auto small_image = random_image(1024, 5);
    // Both ports are opened and erased before either is programmed, so the sessions overlap and
    // state shared by mistake would spoil one of the images.
    for (port* p : {&big, &small}) {
        open_flash(*p);
        ASSERT_EQ(write_text(p->file("flash_erase"), "1"), 1);
    }
    program(big, big_image);
    program(small, small_image);
    EXPECT_EQ(read_back(big, SIZE), big_image);
    EXPECT_EQ(read_back(small, 1024), small_image);

    std::uint8_t byte = 0;
    // The same offset on both ports: it is the end for the small one, so the write fails and the
    // read gives 0, but an ordinary address for the big one.
    EXPECT_EQ(write_at(small.file("flash_data"), &byte, 1, 1024), -22);
    EXPECT_EQ(read_at(small.file("flash_data"), &byte, 1, 1024), 0);
    EXPECT_EQ(read_at(big.file("flash_data"), &byte, 1, 1024), 1);
    EXPECT_EQ(byte, big_image[1024]);
}

} // namespace
} // namespace c2test
