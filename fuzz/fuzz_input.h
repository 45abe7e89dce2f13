// Reads a structured case from the fuzzer's bytes: fixed-width fields from
// the front, little-endian; past the end every field reads as zero, so any
// prefix of a seed is still a case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

class input_reader {
public:
    input_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <class T> T take()
    {
        T v{};
        size_t n = sizeof v < left() ? sizeof v : left();
        std::memcpy(&v, data_ + at_, n);
        at_ += n;
        return v;
    }
    // A value in [0, bound); 0 for bound 0.
    uint64_t below(uint64_t bound) { return bound ? take<uint64_t>() % bound : 0; }
    uint32_t small_below(uint32_t bound) { return bound ? take<uint8_t>() % bound : 0; }
    // Up to n bytes (fewer at the end of the input).
    std::string bytes(size_t n)
    {
        n = n < left() ? n : left();
        std::string s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }
    std::string rest() { return bytes(left()); }
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace fuzz
