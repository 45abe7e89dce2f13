/*
 * Turns clock edges into C2 frames and runs the registers and the flash programming interface
 * behind them. clock() sorts out resets, then falling edges choose what the target drives and
 * rising edges step phase_ through the frame. Data frames act on the register in address_, and
 * bytes for flash data pass through take_byte() into a second state machine, fpi_. Status reads
 * count the InBusy and OutReady delays down, so with nonzero delays the host must poll to get an
 * answer.
 */
#include "c2_target.h"

#include <algorithm>

namespace c2model {

namespace {
constexpr std::uint8_t ERASE_CONFIRMATION[] = {0xDE, 0xAD, 0xA5};
constexpr std::uint8_t FLASH_ENABLE_FIRST = 0x02;
constexpr std::uint8_t FLASH_ENABLE_SECOND = 0x01;

// INS field values, first bit in bit 0.
constexpr unsigned INS_DATA_READ = 0;
constexpr unsigned INS_DATA_WRITE = 1;
constexpr unsigned INS_ADDRESS_READ = 2;
constexpr unsigned INS_ADDRESS_WRITE = 3;

// Counts a status read down; FOREVER never reaches 0.
bool count_down(unsigned& left)
{
    // Callers pass at least 1. A 0 would wrap round to FOREVER and the flag would never change.
    if (left == c2_target::FOREVER)
        return false;
    return --left == 0;
}
} // namespace

c2_target::c2_target(const config& cfg) : cfg_(cfg), flash_(cfg.flash_bytes, cfg.fill) {}

bool c2_target::programming_enabled(std::uint64_t now_ns) const
{
    return flash_enabled_ && now_ns - flash_enabled_at_ >= FLASH_ENABLE_NS;
}

void c2_target::clock(bool level, bool c2d, std::uint64_t now_ns)
{
    now_ = now_ns;
    if (level == clock_level_)
        return;
    clock_level_ = level;
    if (!level) {
        fell_at_ = now_ns;
        falling_edge();
        return;
    }
    // A reset is recognized only when the clock rises again: low at 1000 ns and high at 21000 ns
    // makes 20000, which is enough. The reset uses up that edge, so it is no START.
    if (now_ns - fell_at_ >= RESET_LOW_NS) {
        ++count_.resets;
        power_on_state();
        return;
    }
    ++count_.rising_edges;
    rising_edge(c2d, now_ns);
}

// Flash contents, counters, recorded commands and settings survive. Shift and bit counts need no
// clearing, since the START edge sets them to 0.
void c2_target::power_on_state()
{
    phase_ = phase::idle;
    driving_ = false;
    address_ = 0;
    flash_control_ = 0;
    flash_enable_first_seen_ = false;
    flash_enabled_ = false;
    in_busy_ = false;
    out_pending_ = false;
    out_ready_ = false;
    fpi_ = fpi_state::command;
}

// The falling edge opens a slot: the target sets its output for it.
void c2_target::falling_edge()
{
    switch (phase_) {
    case phase::status_bits:
    case phase::data_out_bits:
        driving_ = true;
        drive_level_ = (out_byte_ >> bits_) & 1;
        break;
    case phase::wait:
        driving_ = true;
        // With wait_slots 1 the first slot reads low and the second high, which ends the WAIT.
        drive_level_ = wait_left_ == 0;
        break;
    default:
        driving_ = false;
        break;
    }
}

void c2_target::rising_edge(bool c2d, std::uint64_t)
{
    switch (phase_) {
    case phase::idle: // START
        phase_ = phase::instruction;
        shift_ = 0;
        bits_ = 0;
        break;
    case phase::instruction:
        shift_ |= unsigned(c2d) << bits_;
        if (++bits_ == 2)
            end_instruction();
        break;
    case phase::address_bits:
        shift_ |= unsigned(c2d) << bits_;
        if (++bits_ == 8) {
            address_ = std::uint8_t(shift_);
            ++count_.address_writes;
            phase_ = phase::stop;
        }
        break;
    case phase::status_bits:
        if (++bits_ == 8)
            phase_ = phase::stop;
        break;
    case phase::length:
        shift_ |= unsigned(c2d) << bits_;
        if (++bits_ < 2)
            break;
        frame_bytes_ = shift_ + 1;
        shift_ = 0;
        bits_ = 0;
        if (frame_is_write_) {
            phase_ = phase::data_in_bits;
            bits_wanted_ = 8 * frame_bytes_;
            frame_data_.clear();
        } else {
            phase_ = phase::wait;
            wait_left_ = cfg_.wait_slots;
        }
        break;
    case phase::data_in_bits:
        // bits_ runs over the whole frame, so bit 10 lands in position 2 of the second byte.
        shift_ |= unsigned(c2d) << (bits_ % 8);
        if (++bits_ % 8 == 0) {
            frame_data_.push_back(std::uint8_t(shift_));
            shift_ = 0;
        }
        if (bits_ == bits_wanted_) {
            // Nothing is written until the last bit is in, so a reset inside the data bits drops
            // the whole frame. Several bytes for flash data arrive together: with in_busy_reads 1,
            // a 4-byte frame keeps the first byte and loses three.
            for (std::uint8_t byte : frame_data_) {
                ++count_.data_writes;
                register_write(byte, now_);
            }
            phase_ = phase::wait;
            wait_left_ = cfg_.wait_slots;
        }
        break;
    case phase::wait:
        if (drive_level_)
            end_wait();
        else if (wait_left_ != FOREVER)
            --wait_left_;
        break;
    case phase::data_out_bits:
        if (++bits_ < 8)
            break;
        bits_ = 0;
        // The first byte came from end_wait(); each later one is read only when its turn comes, so
        // the side effects of register_read() happen once per byte sent.
        if (--frame_bytes_ > 0) {
            ++count_.data_reads;
            out_byte_ = register_read();
        } else {
            phase_ = phase::stop;
        }
        break;
    case phase::stop:
        phase_ = phase::idle;
        break;
    }
}

void c2_target::end_instruction()
{
    unsigned ins = shift_;
    shift_ = 0;
    bits_ = 0;
    switch (ins) {
    case INS_DATA_READ:
    case INS_DATA_WRITE:
        frame_is_write_ = ins == INS_DATA_WRITE;
        phase_ = phase::length;
        break;
    case INS_ADDRESS_READ:
        ++count_.address_reads;
        out_byte_ = status_read();
        phase_ = phase::status_bits;
        break;
    case INS_ADDRESS_WRITE:
        phase_ = phase::address_bits;
        break;
    }
}

void c2_target::end_wait()
{
    if (frame_is_write_) {
        phase_ = phase::stop;
        return;
    }
    ++count_.data_reads;
    out_byte_ = register_read();
    bits_ = 0;
    phase_ = phase::data_out_bits;
}

// The status shows the flags as they are, then the interface moves on by
// one read.
std::uint8_t c2_target::status_read()
{
    std::uint8_t status = (out_ready_ ? STATUS_OUT_READY : 0) | (in_busy_ ? STATUS_IN_BUSY : 0);
    // One read advances one delay at most. With both delays at 1, the first read shows InBusy and
    // takes the byte, the second shows neither flag, and the third shows OutReady.
    if (in_busy_) {
        if (count_down(in_busy_left_)) {
            in_busy_ = false;
            take_byte(in_byte_);
        }
    } else if (out_pending_ && !out_ready_) {
        if (count_down(out_left_))
            out_ready_ = true;
    }
    return status;
}

void c2_target::register_write(std::uint8_t value, std::uint64_t now_ns)
{
    switch (address_) {
    case REG_FLASH_CONTROL:
        flash_control_ = value;
        // The two values must follow each other directly: 0x02, 0x01 enables, but a further write
        // of any value, even 0x01, disables again.
        if (value == FLASH_ENABLE_SECOND && flash_enable_first_seen_) {
            flash_enabled_ = true;
            flash_enabled_at_ = now_ns;
        } else {
            flash_enabled_ = false;
        }
        flash_enable_first_seen_ = value == FLASH_ENABLE_FIRST;
        break;
    case REG_FLASH_DATA:
        if (in_busy_) {
            ++count_.lost_bytes;
            break;
        }
        in_byte_ = value;
        if (cfg_.in_busy_reads == 0) {
            take_byte(value);
        } else {
            in_busy_ = true;
            in_busy_left_ = cfg_.in_busy_reads;
        }
        break;
    default:
        break; // read-only or absent
    }
}

std::uint8_t c2_target::register_read()
{
    switch (address_) {
    case REG_DEVICE_ID:
        return cfg_.device_id;
    case REG_REVISION_ID:
        return cfg_.revision_id;
    case REG_FLASH_CONTROL:
        return flash_control_;
    case REG_FLASH_DATA:
        if (out_ready_) {
            out_ready_ = false;
            out_pending_ = false;
            // Saved first because answer_consumed() may put the next block byte into out_value_.
            std::uint8_t value = out_value_;
            answer_consumed();
            return value;
        }
        break;
    default:
        break;
    }
    // Absent registers end here too. A reset does not restart the generator, and the same sequence
    // of reads gives the same bytes in every run.
    ++count_.garbage_reads;
    garbage_ = garbage_ * 1103515245u + 12345u;
    return std::uint8_t(garbage_ >> 16);
}

void c2_target::answer(std::uint8_t byte, unsigned reads)
{
    out_value_ = byte;
    out_pending_ = true;
    out_ready_ = reads == 0;
    out_left_ = reads;
}

// Drives a block read: taking the initial REPLY_OK queues the first flash byte, and taking each
// byte queues the next. For length 2 the third read finds block_left_ at 0 and returns to
// commands.
void c2_target::answer_consumed()
{
    if (fpi_ != fpi_state::read_data)
        return;
    if (block_left_ == 0) {
        fpi_ = fpi_state::command;
        return;
    }
    --block_left_;
    answer(flash_[block_address_++], cfg_.out_ready_reads);
}

void c2_target::take_byte(std::uint8_t byte)
{
    switch (fpi_) {
    case fpi_state::read_data: // the host gave up the block: a new command
        fpi_ = fpi_state::command;
        [[fallthrough]];
    case fpi_state::command:
        if (!programming_enabled(now_)) {
            ++count_.ignored_commands;
            return;
        }
        out_pending_ = false;
        out_ready_ = false;
        // Recorded before the check, so refused and unknown commands show up in commands() too.
        commands_.push_back({byte, {}});
        if (cfg_.refuse_commands ||
            (byte != CMD_BLOCK_READ && byte != CMD_BLOCK_WRITE && byte != CMD_DEVICE_ERASE)) {
            answer(REPLY_REFUSED, cfg_.out_ready_reads);
            return;
        }
        fpi_command_ = byte;
        fpi_params_.clear();
        fpi_ = fpi_state::parameters;
        answer(REPLY_OK, cfg_.out_ready_reads);
        break;
    case fpi_state::parameters:
        fpi_params_.push_back(byte);
        commands_.back().params.push_back(byte);
        if (fpi_params_.size() == 3)
            take_parameters();
        break;
    case fpi_state::write_data:
        flash_[block_address_++] &= byte; // programming only clears bits
        // Data bytes go unanswered until the last one, which gets the single REPLY_OK.
        if (--block_left_ == 0) {
            fpi_ = fpi_state::command;
            answer(REPLY_OK, cfg_.out_ready_reads);
        }
        break;
    }
}

void c2_target::take_parameters()
{
    // Covers erases and refusals; only an accepted block request moves on to a data state below.
    fpi_ = fpi_state::command;
    if (fpi_command_ == CMD_DEVICE_ERASE) {
        if (std::equal(fpi_params_.begin(), fpi_params_.end(), ERASE_CONFIRMATION)) {
            std::fill(flash_.begin(), flash_.end(), 0xFF);
            // The contents change at once; erase_reads delays just the reply.
            answer(REPLY_OK, cfg_.erase_reads);
        } else {
            answer(REPLY_REFUSED, cfg_.out_ready_reads);
        }
        return;
    }
    std::uint32_t address = std::uint32_t(fpi_params_[0]) << 8 | fpi_params_[1];
    unsigned length = fpi_params_[2] ? fpi_params_[2] : 256;
    // The 32-bit sum cannot wrap: it is at most 0xFFFF + 256. With 0x4000 bytes of flash, address
    // 0x3FC0 with length 64 just fits and 65 is refused.
    if (address + length > flash_.size()) {
        answer(REPLY_REFUSED, cfg_.out_ready_reads);
        return;
    }
    block_address_ = address;
    block_left_ = length;
    answer(REPLY_OK, cfg_.out_ready_reads);
    fpi_ = fpi_command_ == CMD_BLOCK_READ ? fpi_state::read_data : fpi_state::write_data;
}

} // namespace c2model
