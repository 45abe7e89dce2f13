/*
 * Turns the class's line callbacks into pin latches and, while the lines are handed over, into
 * clock calls on the target. Each callback finds its bus through the device's ops pointer, counts
 * the operation, updates the pin state and, where drive may have changed, checks for contention.
 * The target's notion of time comes from advance_port_clock(), which runs just before each clock
 * level is delivered.
 */
#include "c2_bus.h"

#include "kernel/clock.h"
#include "kernel/task.h"

namespace c2model {

c2_bus::c2_bus(std::unique_ptr<c2_target> target, std::uint16_t block_size,
               std::uint16_t blocks_num)
    : target_(std::move(target))
{
    slot_.ops.block_size = block_size;
    slot_.ops.blocks_num = blocks_num;
    slot_.ops.access = op_access;
    slot_.ops.c2d_dir = op_c2d_dir;
    slot_.ops.c2d_get = op_c2d_get;
    slot_.ops.c2d_set = op_c2d_set;
    slot_.ops.c2ck_set = op_c2ck_set;
    slot_.bus = this;
    last_global_ns_ = kernel::now_ns();
}

c2_bus& c2_bus::of(c2port_device* dev)
{
    // Works because ops is the first member of ops_slot, so both share one address. Moving that
    // member, or giving the device a copy of the ops, would break the lookup of the bus.
    return *reinterpret_cast<ops_slot*>(dev->ops)->bus;
}

// Within one task the port clock follows that task's busy waits; when
// another task takes over, the time that passed in between counts whole.
std::uint64_t c2_bus::advance_port_clock()
{
    std::uint64_t task_us = kernel::udelay_total_us();
    std::uint64_t global = kernel::now_ns();
    // On the same thread, a busy-wait total going from 10 to 15 us adds 5000 ns. A new thread's
    // total has nothing to do with the stored one, so the global clock is used then. Both
    // comparisons keep the unsigned differences from wrapping.
    if (std::this_thread::get_id() == last_thread_ && task_us >= last_task_us_)
        port_ns_ += (task_us - last_task_us_) * 1000;
    else if (global > last_global_ns_)
        port_ns_ += global - last_global_ns_;
    last_thread_ = std::this_thread::get_id();
    last_task_us_ = task_us;
    last_global_ns_ = global;
    return port_ns_;
}

void c2_bus::line_op(bool stray_unless_handed_over)
{
    if (handed_over_)
        ++count_.line_ops;
    else if (stray_unless_handed_over)
        ++count_.stray_ops;
}

bool c2_bus::c2d_level() const
{
    // The host's latch takes precedence, so during contention the target is handed the host's
    // level.
    if (host_drives_)
        return d_latch_;
    if (target_ && target_->drives_c2d())
        return target_->c2d_level();
    return false;
}

void c2_bus::check_contention()
{
    bool both = handed_over_ && host_drives_ && target_ && target_->drives_c2d();
    // Counts only the start of an overlap; contending_ holds until one side lets go, so a long one
    // counts once.
    if (both && !contending_)
        ++count_.contentions;
    contending_ = both;
}

void c2_bus::op_access(c2port_device* dev, int status)
{
    c2_bus& bus = of(dev);
    bus.access_calls_.push_back(status);
    bus.handed_over_ = status != 0;
    // The target is shown the current clock level at the hand-over itself. With the clock already
    // raised this is no rising edge.
    if (bus.handed_over_ && bus.target_)
        bus.target_->clock(bus.ck_latch_, bus.c2d_level(), bus.advance_port_clock());
    bus.check_contention();
}

void c2_bus::op_c2d_dir(c2port_device* dev, int dir)
{
    c2_bus& bus = of(dev);
    bus.line_op();
    // Direction 0 means the host drives C2D; any other value releases it.
    bus.host_drives_ = dir == 0;
    bus.check_contention();
}

int c2_bus::op_c2d_get(c2port_device* dev)
{
    c2_bus& bus = of(dev);
    bus.line_op();
    if (bus.handed_over_ && bus.on_sample)
        bus.on_sample();
    return bus.handed_over_ ? bus.c2d_level() : bus.d_latch_;
}

void c2_bus::op_c2d_set(c2port_device* dev, int status)
{
    c2_bus& bus = of(dev);
    bus.line_op();
    bus.d_latch_ = status != 0;
}

void c2_bus::op_c2ck_set(c2port_device* dev, int status)
{
    c2_bus& bus = of(dev);
    // Raising the clock before the hand-over is how the lines are prepared.
    bus.line_op(status == 0);
    bus.ck_latch_ = status != 0;
    if (!bus.handed_over_)
        return;
    if (!kernel::irqs_masked())
        ++bus.count_.unmasked_edges;
    if (!bus.ck_latch_)
        ++bus.count_.clock_pulses;
    if (bus.target_)
        bus.target_->clock(bus.ck_latch_, bus.c2d_level(), bus.advance_port_clock());
    bus.check_contention();
}

} // namespace c2model
