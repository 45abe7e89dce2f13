// The four 64-bit entry stubs, run from the bytes of the linked image: the
// image's .text is copied into executable memory, each stub is entered with
// a processor-shaped interrupt frame and returns with IRETQ (user mode to
// user mode). Their handler call is pointed at a recording handler, except
// where the image's own NMI handler runs.
#include "placement/exceptions.h"

#include "support/protected_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>

using boot::register_frame;
using boot::u64;
using boot::u8;

// The assembly side reads and writes this by offset, so the field order is part of its interface.
// Word i of gpr is also word i of register_frame, which lets the tests compare the two by plain
// index.
struct harness_registers {
    u64 gpr[15]; // r15 ... rdi, the order of register_frame
    u64 rflags;
    u64 rsp;
};

extern "C" {
void harness_enter(const void* stub, const harness_registers* in, harness_registers* out, u64 error_code,
                   u64 push_error_code, u64 rflags);
void harness_return();
void harness_alternate_return();
// The stack pointer at the moment of the pretended interrupt. The tests expect it both in the
// frame the handler sees and in the stack pointer after IRETQ.
extern u64 harness_interrupted_rsp;
extern u64 harness_took_alternate;
}

namespace {

constexpr u64 FLAGS_BASE = 0x202; // IF and the reserved bit 1: what user code runs with
// User-mode code can set this flag and IRETQ restores it without privilege, so it shows whether
// the frame's flags really travel back.
constexpr u64 FLAGS_DF = 1u << 10;

struct recording {
    int calls = 0;
    register_frame frame{};
    u64 frame_address = 0;
    u64 error_code_argument = 0;
    bool change_everything = false;
};
// Global because the stub passes the handler only a frame and an error code, leaving no way to
// hand over a test object. The fixture resets it before each parameterized test.
recording seen;

// The stubs do not realign the stack; this handler is ordinary host code.
extern "C" __attribute__((force_align_arg_pointer)) void recording_handler(register_frame* frame, u64 error_code)
{
    seen.calls++;
    // Copied before the changes below, so the tests still see what the stub itself built.
    seen.frame = *frame;
    seen.frame_address = reinterpret_cast<u64>(frame);
    seen.error_code_argument = error_code;
    if (seen.change_everything) {
        u64* gpr = reinterpret_cast<u64*>(frame);
        // The general registers are the first 15 words of the frame. Inverting them gives values
        // that share no bit with the originals, so a register restored from anywhere but the frame
        // is noticed.
        for (int i = 0; i < 15; ++i)
            gpr[i] = ~gpr[i];
        frame->rip = reinterpret_cast<u64>(&harness_alternate_return);
        frame->rflags ^= FLAGS_DF;
    }
}

struct stub_case {
    const char* stub;
    const char* handler;
    bool processor_error_code;
};
constexpr stub_case stubs[] = {
    {"page_fault_entry_stub", "boot_page_fault_handler", true},
    {"nmi_entry_stub", "nmi_handler_noop", false},
    {"early_vc_entry_stub", "early_vc_exception_handler", true},
    {"ghcb_vc_entry_stub", "ghcb_vc_exception_handler", true},
};

// The image's .text in executable memory, with room for call thunks behind it.
class image_text {
public:
    // On failure the constructor records a test failure and leaves memory_ null. Callers must
    // check ready() before using any address from this object.
    image_text() : image_(image_test::protected_image::get())
    {
        const auto* text = image_.find(".text");
        if (!text) {
            ADD_FAILURE() << image_.path() << ": no .text " << image_.error();
            return;
        }
        text_address_ = text->address;
        u64 text_size = text->contents.size();
        // Rounds .text up to whole pages and adds one page for thunks: a size of 0x1234 gives
        // 0x2000 + 0x1000 = 0x3000, with the thunks starting at 0x2000. The extra page is there
        // even if .text fills its last page exactly.
        size_ = ((text_size + 4095) & ~u64(4095)) + 4096;
        // The mapping stays writable as well as executable because redirect_call patches the copy
        // later.
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return;
        }
        memory_ = static_cast<u8*>(m);
        // Calls within .text are relative, so they still reach their targets at the new address
        // without relocation.
        std::memcpy(memory_, text->contents.data(), text_size);
        thunks_ = memory_ + ((text_size + 4095) & ~u64(4095));
    }
    ~image_text()
    {
        if (memory_)
            munmap(memory_, size_);
    }

    bool ready() const { return memory_ != nullptr; }

    u64 image_address(const char* name) const { return image_.symbol(name); }

    // Translates a link-time address into the copy: with .text linked at 0x1000, 0x1040 becomes
    // memory_ + 0x40. Only addresses inside .text give a meaningful result.
    const u8* at(u64 image_address) const { return memory_ + (image_address - text_address_); }
    const u8* symbol(const char* name) const { return at(image_address(name)); }

    u64 symbol_size(const char* name) const { return image_.symbol_size(name); }

    // Points the stub's call of handler at target (through a thunk, since
    // the host function lies out of rel32 reach). Returns the number of
    // calls found.
    int redirect_call(const char* stub, const char* handler, void (*target)(register_frame*, u64))
    {
        u64 start = image_address(stub), handler_at = image_address(handler);
        int found = 0;
        // Tries each byte offset instead of decoding instructions. An E8 inside another
        // instruction is weeded out by the target comparison below, and the bound keeps the whole
        // five-byte call inside the stub.
        for (u64 a = start; a + 5 <= start + symbol_size(stub); ++a) {
            u8* p = memory_ + (a - text_address_);
            if (p[0] != 0xE8)
                continue;
            std::int32_t rel;
            std::memcpy(&rel, p + 1, 4);
            // The displacement counts from the end of the call: a call at 0x100 with rel 0x2B goes
            // to 0x100 + 5 + 0x2B = 0x130. All of this is in image addresses, not addresses of the
            // copy.
            if (a + 5 + rel != handler_at)
                continue;
            // movabs $target, %r11; jmp *%r11
            u8* thunk = thunks_ + 16 * thunk_count_++;
            // The 13 bytes fit a 16-byte slot. The jump leaves the stub's return address on the
            // stack, so the target returns straight into the stub, and r11 is a register that a
            // called function may clobber anyway.
            thunk[0] = 0x49;
            thunk[1] = 0xBB;
            u64 t = reinterpret_cast<u64>(target);
            std::memcpy(thunk + 2, &t, 8);
            thunk[10] = 0x41;
            thunk[11] = 0xFF;
            thunk[12] = 0xE3;
            // The thunk lies in the same mapping as the call, so the distance fits in 32 bits, as
            // the host function's might not.
            std::int32_t new_rel = std::int32_t(thunk - (p + 5));
            std::memcpy(p + 1, &new_rel, 4);
            ++found;
        }
        return found;
    }

private:
    const image_test::protected_image& image_;
    u64 text_address_ = 0, size_ = 0;
    u8* memory_ = nullptr;
    u8* thunks_ = nullptr;
    int thunk_count_ = 0;
};

// Register i gets the byte i + 1 repeated, with the top bit set: r15 holds 0x8101010101010101 and
// rdi 0x8F0F0F0F0F0F0F0F. Swapped or truncated registers therefore show up, and an inverted value,
// whose top bit is clear, can never equal another register's original.
harness_registers distinct_registers()
{
    harness_registers r{};
    for (int i = 0; i < 15; ++i)
        r.gpr[i] = 0x0101010101010101ull * u64(i + 1) ^ 0x8000000000000000ull;
    return r;
}

class entry_stubs : public ::testing::TestWithParam<stub_case> {
protected:
    // Each test gets its own fixture object and so a fresh copy of .text, which keeps a redirected
    // call from leaking into the next test.
    void SetUp() override
    {
        ASSERT_TRUE(text.ready());
        seen = recording{};
        harness_took_alternate = 0;
    }
    image_text text;
};

u64 current_cs()
{
    u64 v;
    asm volatile("movq %%cs, %0" : "=r"(v));
    return v;
}
u64 current_ss()
{
    u64 v;
    asm volatile("movq %%ss, %0" : "=r"(v));
    return v;
}

TEST_P(entry_stubs, BuildTheFrameAndPassItsErrorCode)
{
    const auto& c = GetParam();
    ASSERT_EQ(text.redirect_call(c.stub, c.handler, recording_handler), 1) << "one call of " << c.handler;
    harness_registers in = distinct_registers(), out{};
    // Bits are set above bit 31, so a stub that passed on only the low half of the code would
    // fail.
    const u64 code = 0x0000ABCD00000019ull;
    harness_enter(text.symbol(c.stub), &in, &out, code, c.processor_error_code, FLAGS_BASE);

    ASSERT_EQ(seen.calls, 1);
    const u64* gpr = reinterpret_cast<const u64*>(&seen.frame);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(gpr[i], in.gpr[i]) << "field " << i;
    u64 expected_code = c.processor_error_code ? code : 0;
    EXPECT_EQ(seen.frame.error_code, expected_code);
    EXPECT_EQ(seen.error_code_argument, expected_code);
    EXPECT_EQ(seen.frame.rip, reinterpret_cast<u64>(&harness_return));
    EXPECT_EQ(seen.frame.cs, current_cs());
    EXPECT_EQ(seen.frame.rflags, FLAGS_BASE);
    EXPECT_EQ(seen.frame.rsp, harness_interrupted_rsp);
    EXPECT_EQ(seen.frame.ss, current_ss());
    // On the interrupted stack, right below the processor's 16-byte aligned
    // frame of six words, with no realignment.
    EXPECT_EQ(seen.frame_address, (harness_interrupted_rsp & ~u64(15)) - 6 * 8 - 15 * 8);
}

TEST_P(entry_stubs, RestoreEveryRegisterAndDropTheErrorCode)
{
    const auto& c = GetParam();
    ASSERT_EQ(text.redirect_call(c.stub, c.handler, recording_handler), 1);
    harness_registers in = distinct_registers(), out{};
    harness_enter(text.symbol(c.stub), &in, &out, 0xE, c.processor_error_code, FLAGS_BASE | FLAGS_DF);

    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(out.gpr[i], in.gpr[i]) << "register " << i;
    // IRETQ pops five words starting with rip, so an error code left on the stack would be taken
    // for the return address.
    EXPECT_EQ(out.rsp, harness_interrupted_rsp);
    EXPECT_TRUE(out.rflags & FLAGS_DF) << "the interrupted direction comes back";
    EXPECT_TRUE(seen.frame.rflags & FLAGS_DF);
    EXPECT_EQ(harness_took_alternate, 0u);
}

TEST_P(entry_stubs, ReturnThroughTheFrameTheHandlerChanged)
{
    const auto& c = GetParam();
    ASSERT_EQ(text.redirect_call(c.stub, c.handler, recording_handler), 1);
    // Must follow SetUp, which clears the whole recording.
    seen.change_everything = true;
    harness_registers in = distinct_registers(), out{};
    harness_enter(text.symbol(c.stub), &in, &out, 0x72, c.processor_error_code, FLAGS_BASE);

    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(out.gpr[i], ~in.gpr[i]) << "register " << i;
    EXPECT_EQ(harness_took_alternate, 1u) << "IRETQ went to the frame's new rip";
    // The stub was entered with DF clear and the handler toggled it, so a set flag can only come
    // from the changed frame.
    EXPECT_TRUE(out.rflags & FLAGS_DF) << "and took the frame's new flags";
    EXPECT_EQ(out.rsp, harness_interrupted_rsp);
}

INSTANTIATE_TEST_SUITE_P(image, entry_stubs, ::testing::ValuesIn(stubs),
                         [](const auto& info) { return std::string(info.param.stub); });

// No call is redirected here, so the image's handler runs and nothing is recorded in seen. Without
// the fixture, the test has to clear harness_took_alternate itself.
TEST(entry_stub_bytes, TheImageHandlerOfTheNmiLeavesEveryRegisterAsItWas)
{
    image_text text;
    ASSERT_TRUE(text.ready());
    harness_took_alternate = 0;
    harness_registers in = distinct_registers(), out{};
    harness_enter(text.symbol("nmi_entry_stub"), &in, &out, 0, false, FLAGS_BASE | FLAGS_DF);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(out.gpr[i], in.gpr[i]) << "register " << i;
    EXPECT_EQ(out.rsp, harness_interrupted_rsp);
    EXPECT_TRUE(out.rflags & FLAGS_DF);
}

// The processor supplies no code for an NMI. The pushed zero gives that frame the same six-word
// shape as the others, while a push in the other stubs would shift their frames by one word.
TEST(entry_stub_bytes, OnlyTheNmiStubPushesAnErrorCode)
{
    image_text text;
    ASSERT_TRUE(text.ready());
    // push $0 is 6A 00; the stubs start with it or with push %rdi (57).
    EXPECT_EQ(text.symbol("nmi_entry_stub")[0], 0x6A);
    EXPECT_EQ(text.symbol("nmi_entry_stub")[1], 0x00);
    for (const char* s : {"page_fault_entry_stub", "early_vc_entry_stub", "ghcb_vc_entry_stub"})
        EXPECT_EQ(text.symbol(s)[0], 0x57) << s;
}

TEST(entry_stub_bytes, TheTableIsEmptyAtLoadWithItsLimit)
{
    const auto& image = image_test::protected_image::get();
    u64 table = image.symbol("_ZN4boot16decompressor_idtE");
    u64 descriptor = image.symbol("_ZN4boot27decompressor_idt_descriptorE");
    u64 early_start = image.symbol("early_data_start"), early_end = image.symbol("early_data_end");
    ASSERT_NE(table, 0u);
    // Written before the image moves: in the data the move copies.
    EXPECT_GE(table, early_start);
    // 512 bytes are 32 gates of 16 bytes each, one for each processor exception vector.
    EXPECT_LE(table + 512, early_end);
    EXPECT_GE(descriptor, early_start);
    EXPECT_LE(descriptor + 10, early_end);
    EXPECT_EQ(image.bytes_at(table, 512), std::vector<unsigned char>(512, 0));
    // The little-endian limit is 0x01FF, the table size minus one. The eight base bytes are still
    // zero in the file.
    EXPECT_EQ(image.bytes_at(descriptor, 10), (std::vector<unsigned char>{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace
