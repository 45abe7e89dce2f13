// The entropy side of the placement tests: an i8254 model behind the
// read-back command, a scripted processor with or without RDRAND and
// time-stamp counter, and a reference of the entropy hash and fold written
// from their description rather than from the code.
#pragma once

#include "arch/x86/types.h"
#include "sim/machine.h"

namespace placement_testing {

using namespace boot;

// i8254 counter 0 behind the read-back command: after each 0xC2 written to
// port 0x43, port 0x40 yields the status, then the count's low and high
// bytes. The first null_readbacks read-backs report a count not yet loaded.
class pit_model : public sim::port_device {
public:
    explicit pit_model(u16 count, int null_readbacks = 0);
    u32 read(u16 port, int width) override;
    void write(u16 port, int width, u32 value) override;
    int readbacks() const { return readbacks_; }

private:
    u16 count_;
    int null_left_;
    int readbacks_ = 0;
    int next_byte_ = 3; // 0 status, 1 low, 2 high; 3: nothing latched
    u8 status_ = 0;
};

struct cpu_model {
    bool rdrand = false;
    bool tsc = false;
};
// Scripts CPUID leaves 0 and 1 and forgets earlier feature detection.
void script_cpu(cpu_model m);

// h of the entropy description before the fold: banner and page words,
// each step rotating right by 7 and XORing the next little-endian word.
u64 reference_hash(const u8* page);
// The fold computed from 32-bit limbs.
u64 reference_fold(u64 h);

} // namespace placement_testing
