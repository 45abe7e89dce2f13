// Small unpacked kernel images built byte by byte at the ELF64 offsets: a
// header, program headers, segment data, then the relocation area.
#pragma once

#include "support/unpack_support.h"

namespace unpack_testing {

inline constexpr u64 PHYS_BASE = 0x1000000;
inline constexpr u32 PT_LOAD_TYPE = 1;
inline constexpr u32 PT_NOTE_TYPE = 4;

// The list entry naming the field k bytes behind the kernel's start: the
// low 32 bits of its link-time virtual address 0xFFFFFFFF81000000 + k.
inline s32 entry_for(s64 k) { return s32(u32(0x81000000 + k)); }

struct test_segment {
    u32 type;
    u64 paddr;
    u64 align;
    bytes data;
    u64 offset = 0; // file offset; 0 = next 4 KiB boundary
};

struct test_kernel {
    u64 entry = PHYS_BASE;
    std::vector<test_segment> segments;
    std::vector<s32> list_a, list_b, list_c;
    // Words of the relocation area as written, for malformed areas; when
    // set, the three lists are ignored.
    std::vector<s32> raw_area;

    u64 elf_size() const
    {
        u64 end = 64 + 56 * segments.size();
        for (auto& s : segments)
            end = std::max(end, place(s, end) + s.data.size());
        return end;
    }

    bytes build() const
    {
        bytes b(64, 0);
        const u8 ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(b.data(), ident, 16);
        put<u16>(b, 0x10, 2);  // ET_EXEC
        put<u16>(b, 0x12, 62); // EM_X86_64
        put<u32>(b, 0x14, 1);
        put<u64>(b, 0x18, entry);
        put<u64>(b, 0x20, 64); // e_phoff
        put<u16>(b, 0x34, 64);
        put<u16>(b, 0x36, 56);
        put<u16>(b, 0x38, u16(segments.size()));
        u64 end = 64 + 56 * segments.size();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& s = segments[i];
            u64 at = 64 + 56 * i, offset = place(s, end);
            put<u32>(b, at + 0x00, s.type);
            put<u64>(b, at + 0x08, offset);
            put<u64>(b, at + 0x10, s.paddr + 0xFFFFFFFF80000000);
            put<u64>(b, at + 0x18, s.paddr);
            put<u64>(b, at + 0x20, s.data.size());
            put<u64>(b, at + 0x28, s.data.size());
            put<u64>(b, at + 0x30, s.align);
            if (b.size() < offset + s.data.size())
                b.resize(offset + s.data.size());
            if (!s.data.empty())
                std::memcpy(b.data() + offset, s.data.data(), s.data.size());
            end = std::max(end, offset + s.data.size());
        }
        b.resize(end);
        auto word = [&](s32 w) { put<s32>(b, b.size(), w); };
        if (!raw_area.empty()) {
            for (s32 w : raw_area)
                word(w);
            return b;
        }
        for (const auto* list : {&list_c, &list_b, &list_a}) {
            word(0);
            for (s32 e : *list)
                word(e);
        }
        return b;
    }

private:
    static u64 place(const test_segment& s, u64 end) { return s.offset ? s.offset : (end + 0xFFF) & ~u64(0xFFF); }
};

} // namespace unpack_testing
