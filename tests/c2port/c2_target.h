// A Silicon Labs style C2 target microcontroller at the level of its two
// pins, written from the published description of the interface.
//
// The target sees C2CK edges and the level of C2D at each rising edge. It
// drives C2D itself only in the slots where a frame gives it the line: the
// eight bits of an address read or data read, and the WAIT slots of data
// frames. Its output for a slot is set on the falling edge that opens the
// slot, so a host that samples after the rising edge reads it.
//
// Frames (after a START edge): INS (2 bits, least significant first);
// address write: 8 address bits; address read: the target sends its
// interface status; data write: LENGTH (2 bits), data bits, WAIT; data
// read: LENGTH, WAIT, data bits; every frame ends with a STOP edge.
//
// The registers: device id (0x00), revision id (0x01), flash control
// (0x02) and flash data (0xB4). The flash data register feeds the flash
// programming interface: every byte the host writes sets InBusy until the
// target takes it, and every byte the target answers sets OutReady once it
// is there. How many status reads each of these takes is configurable.
//
// Choices of this model where the interface leaves room:
// - A low clock phase of 20 us or more is a reset: everything but the flash
//   contents and the identification goes back to the power-on state.
// - A byte written to the flash data register while InBusy is still set is
//   lost; reading it while OutReady is clear returns garbage.
// - A flash command is accepted only after the flash control register got
//   0x02 then 0x01 and 20 ms have passed; before that command bytes vanish.
// - A block length byte of 0 means 256 bytes.
// - Requests that leave the flash, unknown commands and wrong erase
//   confirmation bytes are answered with REPLY_REFUSED instead of 0x0D.
// - A new command byte throws away an answer the host did not read.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace c2model {

class c2_target {
public:
    static constexpr std::uint8_t REG_DEVICE_ID = 0x00;
    static constexpr std::uint8_t REG_REVISION_ID = 0x01;
    static constexpr std::uint8_t REG_FLASH_CONTROL = 0x02;
    static constexpr std::uint8_t REG_FLASH_DATA = 0xB4;

    static constexpr std::uint8_t CMD_DEVICE_ERASE = 0x03;
    static constexpr std::uint8_t CMD_BLOCK_READ = 0x06;
    static constexpr std::uint8_t CMD_BLOCK_WRITE = 0x07;
    static constexpr std::uint8_t REPLY_OK = 0x0D;
    static constexpr std::uint8_t REPLY_REFUSED = 0x0E;

    static constexpr std::uint8_t STATUS_OUT_READY = 0x01;
    static constexpr std::uint8_t STATUS_IN_BUSY = 0x02;

    static constexpr unsigned FOREVER = std::numeric_limits<unsigned>::max();
    static constexpr std::uint64_t RESET_LOW_NS = 20'000;
    static constexpr std::uint64_t FLASH_ENABLE_NS = 20'000'000;

    struct config {
        std::uint8_t device_id = 0x0F;
        std::uint8_t revision_id = 0x02;
        std::uint32_t flash_bytes = 0x4000; // at most 64 KiB: addresses are 16 bits
        unsigned wait_slots = 1;            // WAIT slots held low per data frame
        // After a byte is written, this many status reads show InBusy; the
        // target takes the byte at the last of them.
        unsigned in_busy_reads = 1;
        // After an answer is made, this many status reads (the one that ends
        // an InBusy poll included) show OutReady clear.
        unsigned out_ready_reads = 1;
        unsigned erase_reads = 3000; // the same for the end of a device erase
        bool refuse_commands = false;       // answer every command with REPLY_REFUSED
        std::uint8_t fill = 0x5A;           // flash contents at power-on
    };

    // One flash command as the target decoded it.
    struct command_record {
        std::uint8_t command;
        std::vector<std::uint8_t> params;
        bool operator==(const command_record&) const = default;
    };

    struct counters {
        unsigned rising_edges = 0;
        unsigned resets = 0;
        unsigned address_writes = 0;
        unsigned address_reads = 0;
        unsigned data_writes = 0;
        unsigned data_reads = 0;
        unsigned lost_bytes = 0;    // written while InBusy was set
        unsigned garbage_reads = 0; // flash data read while OutReady was clear
        unsigned ignored_commands = 0; // command bytes before programming was enabled
    };

    explicit c2_target(const config& cfg);

    // Clock level as the target's pin sees it; c2d is the level on C2D at
    // that moment, now the virtual time in nanoseconds.
    void clock(bool level, bool c2d, std::uint64_t now_ns);

    bool drives_c2d() const { return driving_; }
    bool c2d_level() const { return drive_level_; }

    const counters& count() const { return count_; }
    const std::vector<command_record>& commands() const { return commands_; }
    std::vector<std::uint8_t>& flash() { return flash_; }
    bool programming_enabled(std::uint64_t now_ns) const;
    config& settings() { return cfg_; }

private:
    enum class phase {
        idle,
        instruction,
        address_bits,
        status_bits,
        length,
        data_in_bits,
        wait,
        data_out_bits,
        stop,
    };
    enum class fpi_state { command, parameters, read_data, write_data };

    void falling_edge();
    void rising_edge(bool c2d, std::uint64_t now_ns);
    void power_on_state();
    void end_instruction();
    void end_wait();

    std::uint8_t status_read();
    void register_write(std::uint8_t value, std::uint64_t now_ns);
    std::uint8_t register_read();
    void take_byte(std::uint8_t byte);
    void take_parameters();
    void answer(std::uint8_t byte, unsigned reads);
    void answer_consumed();

    config cfg_;
    std::vector<std::uint8_t> flash_;
    counters count_;
    std::vector<command_record> commands_;

    // Pins.
    bool clock_level_ = true;
    std::uint64_t fell_at_ = 0;
    bool driving_ = false;
    bool drive_level_ = false;

    // Frame decoder.
    phase phase_ = phase::idle;
    unsigned shift_ = 0;
    unsigned bits_ = 0;
    unsigned bits_wanted_ = 0;
    bool frame_is_write_ = false;
    unsigned frame_bytes_ = 1;
    unsigned wait_left_ = 0;
    std::uint8_t out_byte_ = 0;
    std::vector<std::uint8_t> frame_data_;

    // Registers and the flash programming interface.
    std::uint8_t address_ = 0;
    std::uint8_t flash_control_ = 0;
    bool flash_enable_first_seen_ = false;
    bool flash_enabled_ = false;
    std::uint64_t flash_enabled_at_ = 0;
    std::uint64_t now_ = 0;

    bool in_busy_ = false;
    unsigned in_busy_left_ = 0;
    std::uint8_t in_byte_ = 0;
    bool out_pending_ = false;
    bool out_ready_ = false;
    unsigned out_left_ = 0;
    std::uint8_t out_value_ = 0;
    std::uint32_t garbage_ = 0x13579BDF;

    fpi_state fpi_ = fpi_state::command;
    std::uint8_t fpi_command_ = 0;
    std::vector<std::uint8_t> fpi_params_;
    std::uint32_t block_address_ = 0;
    unsigned block_left_ = 0;
};

} // namespace c2model
