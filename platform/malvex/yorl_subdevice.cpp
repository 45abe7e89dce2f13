// Stand-in for the framework's Yorl-subdevice module (`malvex_yorl`): sets a
// subdevice up on one chip and drives its 24 lines.
//
// The chip's four ports from its base: A, B, C and the write-only control
// port. A control byte with bit 7 set chooses the directions of A, B and the
// two halves of C (bit set = input) and clears the outputs.

#include "malvex/yorl_subdevice.h"

#include "olvek/errno.h"
#include "olvek/io.h"
#include "olvek/module.h"
#include "olvek/slab.h"

namespace {

enum chip_port : int { PORT_A = 0, PORT_B = 1, PORT_C = 2, CONTROL = 3 };
enum control_bits : int {
    MODE_SET = 0x80,
    C_LOWER_INPUT = 0x01,
    B_INPUT = 0x02,
    C_UPPER_INPUT = 0x08,
    A_INPUT = 0x10,
};

constexpr std::int32_t YORL_CHANNELS = 24;
constexpr std::uint32_t A_LINES = 0x0000FF, B_LINES = 0x00FF00;
constexpr std::uint32_t C_LOWER_LINES = 0x0F0000, C_UPPER_LINES = 0xF00000;

struct yorl_private {
    unsigned long regbase;
    yorl_io_fn io;
};

yorl_private* private_of(malvex_subdevice* s)
{
    return static_cast<yorl_private*>(s->private_data);
}

int port_io(malvex_device*, int dir, int port, int data, unsigned long regbase)
{
    if (dir == YORL_IO_WRITE) {
        outb(static_cast<std::uint8_t>(data), regbase + port);
        return 0;
    }
    return inb(regbase + port);
}

int chip_read(malvex_device* dev, malvex_subdevice* s, int port)
{
    yorl_private* p = private_of(s);
    return p->io(dev, YORL_IO_READ, port, 0, p->regbase) & 0xFF;
}

void chip_write(malvex_device* dev, malvex_subdevice* s, int port, std::uint32_t value)
{
    yorl_private* p = private_of(s);
    p->io(dev, YORL_IO_WRITE, port, static_cast<int>(value & 0xFF), p->regbase);
}

// Writes the kept output state to every port that carries a line of mask.
void write_outputs(malvex_device* dev, malvex_subdevice* s, std::uint32_t mask)
{
    if (mask & A_LINES)
        chip_write(dev, s, PORT_A, s->state);
    if (mask & B_LINES)
        chip_write(dev, s, PORT_B, s->state >> 8);
    if (mask & (C_LOWER_LINES | C_UPPER_LINES))
        chip_write(dev, s, PORT_C, s->state >> 16);
}

// Writes the directions of s->io_bits to the chip; a mode set clears the
// chip's outputs, so the kept output state is written again after it.
void apply_directions(malvex_device* dev, malvex_subdevice* s)
{
    int control = MODE_SET;
    if (!(s->io_bits & A_LINES))
        control |= A_INPUT;
    if (!(s->io_bits & B_LINES))
        control |= B_INPUT;
    if (!(s->io_bits & C_LOWER_LINES))
        control |= C_LOWER_INPUT;
    if (!(s->io_bits & C_UPPER_LINES))
        control |= C_UPPER_INPUT;
    chip_write(dev, s, CONTROL, static_cast<std::uint32_t>(control));
    write_outputs(dev, s, s->io_bits);
}

int yorl_insn_bits(malvex_device* dev, malvex_subdevice* s, std::uint32_t mask, std::uint32_t bits,
                   std::uint32_t* data)
{
    s->state = (s->state & ~mask) | (bits & mask);
    write_outputs(dev, s, mask);
    *data = static_cast<std::uint32_t>(chip_read(dev, s, PORT_A)) |
            static_cast<std::uint32_t>(chip_read(dev, s, PORT_B)) << 8 |
            static_cast<std::uint32_t>(chip_read(dev, s, PORT_C)) << 16;
    return 0;
}

std::uint32_t lines_of_group(std::uint32_t chan)
{
    if (chan < 8)
        return A_LINES;
    if (chan < 16)
        return B_LINES;
    return chan < 20 ? C_LOWER_LINES : C_UPPER_LINES;
}

int yorl_insn_config(malvex_device* dev, malvex_subdevice* s, std::uint32_t chan, int output)
{
    if (chan >= static_cast<std::uint32_t>(YORL_CHANNELS))
        return -EINVAL;
    // The chip sets directions per group of lines, not per line.
    const std::uint32_t group = lines_of_group(chan);
    if (output)
        s->io_bits |= group;
    else
        s->io_bits &= ~group;
    apply_directions(dev, s);
    return 0;
}

} // namespace

extern "C" {

int subdev_yorl_init(malvex_device* dev, malvex_subdevice* s, yorl_io_fn io, unsigned long regbase)
{
    // The description goes in first; a failure after it leaves it written,
    // and the caller is the one to mark the subdevice unused again.
    s->type = MALVEX_SUBD_DIO;
    s->subdev_flags = MALVEX_SDF_READABLE | MALVEX_SDF_WRITABLE;
    s->n_chan = YORL_CHANNELS;
    s->maxdata = 1;
    s->io_bits = 0;
    s->state = 0;
    s->insn_bits = yorl_insn_bits;
    s->insn_config = yorl_insn_config;

    auto* p = static_cast<yorl_private*>(kzalloc(sizeof(yorl_private), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    p->regbase = regbase;
    p->io = io ? io : port_io;
    s->private_data = p; // the framework frees it with the device

    apply_directions(dev, s);
    return 0;
}

unsigned long subdev_yorl_regbase(malvex_subdevice* s)
{
    return private_of(s)->regbase;
}

} // extern "C"

namespace {

// The module only offers its two calls; it has nothing to set up.
int malvex_yorl_init()
{
    return 0;
}

void malvex_yorl_exit() {}

} // namespace

module_init(malvex_yorl_init);
module_exit(malvex_yorl_exit);

EXPORT_SYMBOL(subdev_yorl_init);
EXPORT_SYMBOL(subdev_yorl_regbase);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Malvex Yorl digital-I/O subdevice (stand-in)");
MODULE_DEPENDS("malvex");
