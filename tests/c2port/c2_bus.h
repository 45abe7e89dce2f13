// A C2 bus driver stand-in: two simulated pins with a C2 target (or none)
// behind them, offered to the class through c2port_ops.
//
// Until access(1) hands the lines over, the line operations only set the
// pin latches and the target sees nothing; every such operation other than
// raising the clock (which the class does just before the hand-over) is
// recorded as stray. While handed over, clock edges reach the target with
// the level on C2D; C2D is the host's latch when the host drives it, the
// target's output when it drives it, and low (a weak pull-down) when
// nobody does, so a missing target never ends a WAIT. The host and the
// target driving C2D at once is recorded as contention, and a clock edge
// with local interrupts unmasked as an unmasked edge.
//
// Time: the target sees a clock of its own port, advanced by the calling
// task's busy waits, so that ports driven from different threads do not
// stretch each other's pulses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "c2_target.h"
#include "c2port.h"

namespace c2model {

class c2_bus {
public:
    struct counters {
        unsigned clock_pulses = 0; // falling clock edges while handed over
        unsigned line_ops = 0;     // every line operation while handed over
        unsigned stray_ops = 0;
        unsigned contentions = 0;
        unsigned unmasked_edges = 0;
    };

    // A bus with a target behind it, or a silent bus when target is null.
    c2_bus(std::unique_ptr<c2_target> target, std::uint16_t block_size, std::uint16_t blocks_num);

    c2port_ops* ops() { return &slot_.ops; }
    c2_target* target() { return target_.get(); }
    const counters& count() const { return count_; }
    bool handed_over() const { return handed_over_; }
    const std::vector<int>& access_calls() const { return access_calls_; }
    // Port time in nanoseconds, as the target sees it.
    std::uint64_t port_ns() const { return port_ns_; }

    // Runs inside every c2d_get while handed over (a test's gate).
    std::function<void()> on_sample;

private:
    // The class hands back the ops pointer only; the bus sits beside it.
    struct ops_slot {
        c2port_ops ops;
        c2_bus* bus;
    };
    static c2_bus& of(c2port_device* dev);

    static void op_access(c2port_device* dev, int status);
    static void op_c2d_dir(c2port_device* dev, int dir);
    static int op_c2d_get(c2port_device* dev);
    static void op_c2d_set(c2port_device* dev, int status);
    static void op_c2ck_set(c2port_device* dev, int status);

    void line_op(bool stray_unless_handed_over = true);
    bool c2d_level() const;
    void check_contention();
    std::uint64_t advance_port_clock();

    ops_slot slot_;
    std::unique_ptr<c2_target> target_;
    counters count_;
    std::vector<int> access_calls_;

    bool handed_over_ = false;
    bool ck_latch_ = true;
    bool d_latch_ = false;
    bool host_drives_ = false;
    bool contending_ = false;

    std::uint64_t port_ns_ = 0;
    std::thread::id last_thread_;
    std::uint64_t last_task_us_ = 0;
    std::uint64_t last_global_ns_ = 0;
};

} // namespace c2model
