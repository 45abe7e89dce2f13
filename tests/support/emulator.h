// One emulated x86 processor (unicorn, QEMU's translator) with the memory a
// test gives it, for tests that run the image's own bytes: the protected-
// mode part loaded where a loader would place it, descriptor tables, long
// mode on the test's page tables, and hooks that answer or watch
// instructions and stores. What the tests check stays in the tests.
#pragma once

#include "support/protected_image.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace image_test {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

inline constexpr u64 MiB = 1 << 20, GiB = 1ull << 30;
// Page-table entry bits.
inline constexpr u64 PRESENT_WRITABLE = 0x3, LARGE = 0x80;
inline constexpr u32 MSR_EFER = 0xC0000080;
inline constexpr u64 EFER_LME = 1 << 8, EFER_LMA = 1 << 10;
inline constexpr u64 CR0_PE = 1, CR0_ET = 1 << 4, CR0_PG = 1ull << 31;
inline constexpr u64 CR4_PAE = 1 << 5, CR4_LA57 = 1 << 12;
inline constexpr u8 HLT = 0xF4;

// The registers the System V convention asks a 64-bit callee to keep.
inline constexpr int callee_saved_64[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_R12,
                                          UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

class emulator {
public:
    enum class mode { protected32, long64 };

    explicit emulator(mode m);
    ~emulator();
    emulator(const emulator&) = delete;
    emulator& operator=(const emulator&) = delete;

    bool ready() const { return uc_ != nullptr; }
    bool long_mode() const { return mode_ == mode::long64; }
    uc_engine* engine() const { return uc_; }

    // Memory; a failure of the emulator fails the test.
    void map(u64 address, u64 size, u32 protection = UC_PROT_ALL);
    void write(u64 address, const void* data, u64 n);
    void write(u64 address, const bytes& b) { write(address, b.data(), b.size()); }
    bytes read(u64 address, u64 n) const;
    template <class T> void put(u64 address, T value) { write(address, &value, sizeof value); }
    template <class T> T get(u64 address) const
    {
        T v;
        auto b = read(address, sizeof v);
        std::memcpy(&v, b.data(), sizeof v);
        return v;
    }

    // Registers by unicorn id (a 32-bit one reads zero-extended).
    u64 reg(int id) const;
    void set(int id, u64 value);
    u64 msr(u32 index) const;
    void set_msr(u32 index, u64 value);
    // A descriptor-table register (UC_X86_REG_GDTR or UC_X86_REG_IDTR).
    uc_x86_mmr table_register(int id) const;
    void set_table_register(int id, u64 base, u32 limit);
    // The program counter, RIP or EIP by the mode.
    u64 pc() const { return reg(long_mode() ? UC_X86_REG_RIP : UC_X86_REG_EIP); }
    void set_pc(u64 address) { set(long_mode() ? UC_X86_REG_RIP : UC_X86_REG_EIP, address); }

    // Every loadable segment of the protected-mode part at base plus its
    // link address (the memory must be mapped; see protected_image::span).
    void load_image(u64 base);
    // Maps the image's span at base and loads it there.
    void map_image(u64 base);

    // The descriptors at address, loaded into GDTR.
    void load_gdt(u64 address, std::initializer_list<u64> descriptors);
    // An identity map of [0, size) in 2 MiB pages: level4 → level3 →
    // level2 tables (consecutive level-2 tables for more than 1 GiB),
    // present and writable.
    void identity_map_2mib(u64 level4, u64 level3, u64 level2, u64 size);
    // Long mode on the tables at cr3: CR4 (PAE plus extra), EFER.LME|LMA,
    // then CR0 with protection and paging on.
    void enter_long_mode(u64 cr3, u64 cr4_extra = 0);

    // Called before each instruction in [begin, end] (all when end < begin).
    void on_instruction(std::function<void(u64 address)> hook, u64 begin = 1, u64 end = 0);
    // Called for every store, with its address and size.
    void on_write(std::function<void(u64 address, int size)> hook);

    // Runs from start until the processor reaches until, at most limit
    // instructions; the emulator's status.
    uc_err run(u64 start, u64 until, u64 limit);
    // Ends the running run after the current hook.
    void stop();

private:
    struct hook_entry;
    mode mode_;
    uc_engine* uc_ = nullptr;
    std::vector<std::unique_ptr<hook_entry>> hooks_;
};

} // namespace image_test
