/*
 * Models a network chip's registers, packet memory and receive ring behind the platform's ports
 * and an optional interrupt line. Port accesses come in through read8 and write8, while other
 * public methods feed in frames, end transmissions and force faults. They take lock_ and pass to
 * the helpers ending in _locked, which expect it to be held. Events gather in int_status_, and the
 * entry points that can change an interrupt source or the mask finish with update_line_locked,
 * which sets the line from both.
 */
#include "vesk_chip.h"

#include <algorithm>

#include "kernel/irq.h"

namespace vesk_model {
namespace {

// Register offsets and bits of the chip.
enum : unsigned {
    COMMAND = 0x00,
    RESET_PORT = 0x1F,
};
// The values repeat because they belong to different registers; the prefix tells which one, so
// 0x01 is a stop in the command register and a received frame in the interrupt status.
enum : std::uint8_t {
    CMD_STOP = 0x01,
    CMD_START = 0x02,
    CMD_TRANSMIT = 0x04,
    INT_RX = 0x01,
    INT_TX = 0x02,
    INT_RX_ERR = 0x04,
    INT_TX_ERR = 0x08,
    INT_OVERWRITE = 0x10,
    INT_COUNTERS = 0x20,
    RXCFG_BROADCAST = 0x04,
    RXCFG_MULTICAST = 0x08,
    RXCFG_PROMISCUOUS = 0x10,
    RXCFG_MONITOR = 0x20,
    TXCFG_LOOPBACK = 0x02,
    RX_STATUS_OK = 0x01,
    RX_STATUS_GROUP = 0x20,
};

// Works from the low bit up. 0u - (crc & 1) is all ones or zero, so the polynomial is applied only
// when the bit shifted out is 1. hash_index runs the other way, high bit first, and the two cannot
// share code as they stand.
std::uint32_t ethernet_crc(const frame& f)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : f) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

} // namespace

// A negative irq means that the chip drives no interrupt line.
chip::chip(int irq) : irq_(irq), memory_(memory_size, 0) {}

// Detaches the ports first, so the platform is not left with a pointer to a chip that is gone.
chip::~chip()
{
    unplug();
}

// Without the chip's lock: a port access holds the bus and then waits for
// the chip, so the chip must not wait for the bus.
bool chip::plug(unsigned long base)
{
    plugged_ = kernel::attach_ports(base, port_count, this);
    return plugged_;
}

void chip::unplug()
{
    if (plugged_)
        kernel::detach_ports(this);
    plugged_ = false;
}

// Feeds the six address bytes in low bit first and keeps the top 6 bits of the CRC, which gives an
// index from 0 to 63 into the multicast filter.
unsigned chip::hash_index(const std::uint8_t* address)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::uint32_t in = (address[i] >> bit) & 1;
            std::uint32_t top = crc >> 31;
            crc <<= 1;
            if (top ^ in)
                crc ^= 0x04C11DB7;
        }
    }
    return crc >> 26;
}

// No read changes the interrupt status or mask, so the line needs no update here, unlike after a
// write.
std::uint8_t chip::read8(unsigned offset)
{
    std::lock_guard guard(lock_);
    return read_locked(offset);
}

void chip::write8(unsigned offset, std::uint8_t value)
{
    std::lock_guard guard(lock_);
    write_locked(offset, value);
    update_line_locked();
}

std::uint8_t chip::read_locked(unsigned offset)
{
    // Checked before the page, so a reset works on whichever page is selected, and a read does it
    // as well as a write. It stops the chip but keeps registers and memory.
    if (offset == RESET_PORT) {
        ++resets_;
        started_ = transmitting_ = false;
        return 0;
    }
    // Rebuilt from the current state, not from the last byte written: page 1, DMA bits 0x20 and a
    // started chip read as 0x62.
    if (offset == COMMAND)
        return static_cast<std::uint8_t>(page_ << 6 | dma_bits_ | (transmitting_ ? CMD_TRANSMIT : 0) |
                                         (started_ ? CMD_START : CMD_STOP));
    if (page_ == 1) {
        // Broken bits read as 0, but the stored address stays whole, and that is the one the
        // receive filter compares.
        if (offset >= 0x01 && offset <= 0x06)
            return station_[offset - 1] & ~station_broken_[offset - 1];
        if (offset == 0x07)
            return write_page_;
        return 0x00; // the multicast registers are write-only
    }
    if (page_ != 0)
        return 0x00;
    switch (offset) {
    case 0x03: return boundary_;
    case 0x04: return tx_status_;
    // Stuck bits are added on each read, so clearing the status by a write does not remove them.
    case 0x07: return int_status_ | stuck_;
    case 0x0D:
    case 0x0E:
    case 0x0F: {
        // Reading a tally also sets it to zero, so a second read gives only what was added since.
        std::uint8_t& tally = tallies_[offset - 0x0D];
        std::uint8_t v = tally;
        tally = 0;
        return v;
    }
    default: return 0x00; // write-only
    }
}

void chip::write_locked(unsigned offset, std::uint8_t value)
{
    if (offset == RESET_PORT) {
        ++resets_;
        started_ = transmitting_ = false;
        return;
    }
    if (offset == COMMAND) {
        command_locked(value);
        return;
    }
    if (page_ == 1) {
        if (offset >= 0x01 && offset <= 0x06)
            station_[offset - 1] = value;
        else if (offset == 0x07)
            write_page_ = value;
        else if (offset >= 0x08 && offset <= 0x0F)
            multicast_[offset - 0x08] = value;
        return;
    }
    if (page_ != 0)
        return;
    switch (offset) {
    case 0x01: page_start_ = value; break;
    case 0x02: page_stop_ = value; break;
    case 0x03: boundary_ = value; break;
    case 0x04: tx_page_ = value; break;
    // Each half of a 16-bit count is replaced alone, so the order of the two writes does not
    // matter: 0x2C here and 0x01 at 0x06 give 300.
    case 0x05: tx_count_ = static_cast<std::uint16_t>((tx_count_ & 0xFF00) | value); break;
    case 0x06: tx_count_ = static_cast<std::uint16_t>((tx_count_ & 0x00FF) | value << 8); break;
    // Writing a 1 clears that bit: status 0x03 with 0x01 written leaves 0x02.
    case 0x07: int_status_ &= static_cast<std::uint8_t>(~value); break;
    case 0x0A: dma_count_ = static_cast<std::uint16_t>((dma_count_ & 0xFF00) | value); break;
    case 0x0B: dma_count_ = static_cast<std::uint16_t>((dma_count_ & 0x00FF) | value << 8); break;
    case 0x0C: rx_config_ = value; break;
    case 0x0D: tx_config_ = value; break;
    case 0x0E: data_config_ = value; break;
    case 0x0F: int_mask_ = value & 0x7F; break;
    default: break;
    }
}

void chip::command_locked(std::uint8_t value)
{
    // Page and DMA bits are taken from every command, a stop included. The stop bit then wins over
    // start and transmit in the same byte.
    page_ = value >> 6 & 3;
    dma_bits_ = value & 0x38;
    if (value & CMD_STOP) {
        // A stop cuts a transmission off: no status, nothing on the wire.
        started_ = false;
        transmitting_ = false;
        return;
    }
    if (value & CMD_START)
        started_ = true;
    // started_ was updated just above, so a single byte may start the chip and transmit. A
    // transmit while one is under way is ignored.
    if ((value & CMD_TRANSMIT) && started_ && !transmitting_) {
        unsigned start = tx_page_ * 256u;
        unsigned count = std::min<unsigned>(tx_count_, memory_size - start);
        // The frame is copied now, so later writes to packet memory do not alter what is sent.
        in_flight_.assign(memory_.begin() + start, memory_.begin() + start + count);
        transmitting_ = true;
        if (auto_complete_)
            complete_locked(0x01, INT_TX);
    }
}

// In loopback the frame goes through the normal receive path, filter and ring limits included, and
// is not added to sent_. transmitting_ is cleared first, and the caller updates the interrupt
// line.
void chip::complete_locked(std::uint8_t tx_status, std::uint8_t int_bit)
{
    transmitting_ = false;
    tx_status_ = tx_status;
    int_status_ |= int_bit;
    if (tx_config_ & TXCFG_LOOPBACK)
        receive_locked(in_flight_, -1);
    else
        sent_.push_back(in_flight_);
}

// Needs at least six bytes, which receive_locked checks first. Broadcast is tested before the
// group bit because its first byte has that bit set too and would otherwise be judged by the
// multicast filter.
bool chip::accepts_locked(const frame& f) const
{
    const std::uint8_t* dest = f.data();
    bool broadcast = true;
    for (int i = 0; i < 6; ++i)
        broadcast &= dest[i] == 0xFF;
    if (rx_config_ & RXCFG_PROMISCUOUS)
        return true;
    if (broadcast)
        return rx_config_ & RXCFG_BROADCAST;
    if (dest[0] & 1) {
        // Index 42, for example, is bit 2 of filter byte 5.
        unsigned index = hash_index(dest);
        return (rx_config_ & RXCFG_MULTICAST) && (multicast_[index >> 3] >> (index & 7) & 1);
    }
    for (int i = 0; i < 6; ++i)
        if (dest[i] != station_[i])
            return false;
    return true;
}

// Moves the address on and wraps it at the end of the ring: with pages 0x46 to 0x60, the byte
// after 0x5FFF goes to 0x4600.
void chip::store_byte_locked(unsigned& address, std::uint8_t value)
{
    memory_[address++] = value;
    if (address >= page_stop_ * 256u)
        address = page_start_ * 256u;
}

void chip::bump_tally_locked(unsigned index, unsigned n)
{
    // Stops at 255 instead of wrapping, so 250 plus 10 stays at 255. From 128 up the counter
    // interrupt is raised, which leaves a driver room to read the tally in time.
    tallies_[index] = static_cast<std::uint8_t>(std::min(255u, tallies_[index] + n));
    if (tallies_[index] >= 128)
        int_status_ |= INT_COUNTERS;
}

// A status of -1 means that the receive status is worked out from the frame; any other value is
// stored as given. Tests run in order: receiver on, filter, then room in the ring.
rx_result chip::receive_locked(const frame& f, int status)
{
    if (!started_ || (rx_config_ & RXCFG_MONITOR))
        return rx_result::not_receiving;
    if (f.size() < 6 || !accepts_locked(f))
        return rx_result::filtered;

    const unsigned ring = static_cast<unsigned>(page_stop_ - page_start_);
    // The 8 extra bytes are the 4-byte header and the 4-byte CRC, and 255 rounds up: a 248-byte
    // frame fits one page, a 249-byte frame needs two.
    const unsigned pages = static_cast<unsigned>((f.size() + 8 + 255) / 256);
    // The boundary register names the page before the next one to read. Stepping forward, wrapping
    // and stepping back brings it into the ring: with pages 0x46 to 0x60, a boundary of 0x60
    // becomes 0x5F.
    unsigned next_read = (boundary_ + 1u) & 0xFF;
    if (next_read >= page_stop_ || next_read < page_start_)
        next_read = page_start_;
    const unsigned boundary = next_read == page_start_ ? page_stop_ - 1u : next_read - 1u;
    unsigned page = write_page_;
    // Walks the needed pages before anything is stored, so a missed frame leaves memory and write
    // page untouched. On success page is the one after the frame, which the header needs.
    for (unsigned i = 0; i < pages; ++i) {
        if (page == boundary || pages >= ring) {
            bump_tally_locked(2, 1);
            int_status_ |= INT_OVERWRITE;
            return rx_result::missed;
        }
        page = page + 1 >= page_stop_ ? page_start_ : page + 1;
    }

    bool group = f[0] & 1;
    std::uint8_t rx_status = status >= 0 ? static_cast<std::uint8_t>(status)
                                   : static_cast<std::uint8_t>(RX_STATUS_OK | (group ? RX_STATUS_GROUP : 0));
    // Includes the 4 CRC bytes but not the header, so a 60-byte frame is stored with count 64.
    const auto count = static_cast<std::uint16_t>(f.size() + 4);
    unsigned address = write_page_ * 256u;
    store_byte_locked(address, rx_status);
    store_byte_locked(address, static_cast<std::uint8_t>(page));
    store_byte_locked(address, static_cast<std::uint8_t>(count));
    store_byte_locked(address, static_cast<std::uint8_t>(count >> 8));
    for (std::uint8_t b : f)
        store_byte_locked(address, b);
    std::uint32_t crc = ethernet_crc(f);
    for (int i = 0; i < 4; ++i)
        store_byte_locked(address, static_cast<std::uint8_t>(crc >> (8 * i)));
    // Moved only after the whole frame is in memory.
    write_page_ = static_cast<std::uint8_t>(page);
    // Only the low four bits decide, so 0x21, a good group frame, still raises INT_RX.
    int_status_ |= (rx_status & 0x0F) == RX_STATUS_OK ? INT_RX : INT_RX_ERR;
    return rx_result::stored;
}

rx_result chip::receive(const frame& f)
{
    std::lock_guard guard(lock_);
    rx_result r = receive_locked(f, -1);
    update_line_locked();
    return r;
}

rx_result chip::receive_with_status(const frame& f, std::uint8_t status)
{
    std::lock_guard guard(lock_);
    rx_result r = receive_locked(f, status);
    update_line_locked();
    return r;
}

std::vector<frame> chip::take_sent()
{
    std::lock_guard guard(lock_);
    std::vector<frame> out;
    // The swap empties sent_, so a frame is handed out once.
    out.swap(sent_);
    return out;
}

// Applies to transmissions started later; one already under way still needs finish_transmit.
void chip::set_auto_complete(bool on)
{
    std::lock_guard guard(lock_);
    auto_complete_ = on;
}

bool chip::transmitting() const
{
    std::lock_guard guard(lock_);
    return transmitting_;
}

// Without a transmission under way no status is set and no frame is sent.
void chip::finish_transmit(std::uint8_t tx_status, bool error)
{
    std::lock_guard guard(lock_);
    if (transmitting_)
        complete_locked(tx_status, error ? INT_TX_ERR : INT_TX);
    update_line_locked();
}

void chip::add_tallies(unsigned frame_errors, unsigned crc_errors, unsigned missed)
{
    std::lock_guard guard(lock_);
    bump_tally_locked(0, frame_errors);
    bump_tally_locked(1, crc_errors);
    bump_tally_locked(2, missed);
    update_line_locked();
}

void chip::raise_status(std::uint8_t bits)
{
    std::lock_guard guard(lock_);
    int_status_ |= bits;
    update_line_locked();
}

// Replaces the earlier stuck bits, so 0 releases them. Bits from raise_status, by contrast, are
// added and can be cleared by a register write.
void chip::stick_status(std::uint8_t bits)
{
    std::lock_guard guard(lock_);
    stuck_ = bits;
    update_line_locked();
}

void chip::break_station_register(unsigned index, std::uint8_t mask)
{
    std::lock_guard guard(lock_);
    station_broken_[index] = mask;
}

void chip::set_write_page(std::uint8_t page)
{
    std::lock_guard guard(lock_);
    write_page_ = page;
}

void chip::set_boundary(std::uint8_t page)
{
    std::lock_guard guard(lock_);
    boundary_ = page;
}

// Copied under one lock, so the values belong to the same moment. Reading the state this way does
// not clear the tallies or count as a reset.
chip::snapshot chip::state() const
{
    std::lock_guard guard(lock_);
    snapshot s{};
    s.page = page_;
    s.page_start = page_start_;
    s.page_stop = page_stop_;
    s.boundary = boundary_;
    s.write_page = write_page_;
    s.tx_page = tx_page_;
    s.int_status = int_status_ | stuck_;
    s.int_mask = int_mask_;
    s.rx_config = rx_config_;
    s.tx_config = tx_config_;
    s.data_config = data_config_;
    s.tx_count = tx_count_;
    s.dma_count = dma_count_;
    std::copy(std::begin(station_), std::end(station_), s.station);
    std::copy(std::begin(multicast_), std::end(multicast_), s.multicast);
    s.started = started_;
    s.transmitting = transmitting_;
    s.resets = resets_;
    return s;
}

// Worked out afresh from status and mask, so the line stays up as long as one enabled source is
// left: status 0x03 with mask 0x02 keeps it up, and clearing 0x02 lowers it.
void chip::update_line_locked()
{
    if (irq_ >= 0)
        kernel::set_irq_level(static_cast<unsigned>(irq_), ((int_status_ | stuck_) & int_mask_) != 0);
}

} // namespace vesk_model
