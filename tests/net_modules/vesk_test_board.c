/* A board driver for Vesk tests, written as a board vendor outside the
 * system would: plain C, built apart from the core, reaching the core's
 * per-device record only through its published byte offsets. The board
 * maps the controller's on-board memory into the host as a window. */
#include <olvek/errno.h>
#include <olvek/etherdevice.h>
#include <olvek/interrupt.h>
#include <olvek/io.h>
#include <olvek/module.h>
#include <olvek/netdevice.h>
#include <olvek/string.h>

#include "vesk_test_board.h"

/* Core functions this board uses (exports of the Vesk module). */
struct net_device *__alloc_ei_netdev(int board_priv_size);
void NSVesk_init(struct net_device *dev, int start_chip);
irqreturn_t ei_interrupt(int irq, void *dev_id);

/* The core's record: offsets into the device's private area. */
#define EI_LOG_NAME 0
#define EI_RESET 8
#define EI_GET_HDR 16
#define EI_BLOCK_OUTPUT 24
#define EI_BLOCK_INPUT 32
#define EI_BOARD_MEM 56
#define EI_FLAGS 72
#define EI_TX_START_PAGE 73
#define EI_RX_START_PAGE 74
#define EI_STOP_PAGE 75
/* The board's own struct board starts at this offset, right behind the core's record. The value
   must equal the core's real record size, or the two would overlap. */
#define EI_RECORD_SIZE 152

#define EI_FLAG_WORD16 0x02
#define EI_FLAG_BIGENDIAN 0x04

#define PAGE_BYTES 256
#define RESET_PORT 0x1F

/* Board options of vesk_test_board_probe. */
#define BOARD_WORD16 0x01
#define BOARD_BIGENDIAN 0x02
#define BOARD_NO_IRQ 0x04 /* the test calls the handler itself */

/* Lives in the device's private area, so it is released together with the device. */
struct board {
    unsigned char *window;
    int resets;
    int irq_requested;
};

/* The cast to a byte pointer comes before the addition, so offset counts bytes. */
static unsigned char *ei_field(struct net_device *dev, int offset)
{
    return (unsigned char *)netdev_priv(dev) + offset;
}

static struct board *board_of(struct net_device *dev)
{
    return (struct board *)ei_field(dev, EI_RECORD_SIZE);
}

/* Copies the bytes of the pointer itself, not what it points to, so the slot needs no declared
   type here. */
static void set_pointer(struct net_device *dev, int offset, void *value)
{
    memcpy(ei_field(dev, offset), &value, sizeof(value));
}

/* The count goes up before the port write. With a base of 0x300 the write goes to port 0x31F. */
static void board_reset(struct net_device *dev)
{
    board_of(dev)->resets++;
    outb(0, dev->base_addr + RESET_PORT);
}

/* The window starts at page 0, so ring_page is an absolute page number: page 70 gives byte offset
   17920. Only the 4 header bytes are copied. */
static void board_get_hdr(struct net_device *dev, void *hdr, int ring_page)
{
    memcpy(hdr, board_of(dev)->window + ring_page * PAGE_BYTES, 4);
}

static void board_block_output(struct net_device *dev, int count, const unsigned char *buf,
                               int start_page)
{
    memcpy(board_of(dev)->window + start_page * PAGE_BYTES, buf, (size_t)count);
}

/* A frame that runs past the last ring page continues at the first. */
static void board_block_input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
{
    /* ring_offset counts from the start of the window, not from the start of the ring. */
    unsigned char *window = board_of(dev)->window;
    int ring_start = *ei_field(dev, EI_RX_START_PAGE) * PAGE_BYTES;
    int ring_end = *ei_field(dev, EI_STOP_PAGE) * PAGE_BYTES;
    int first = count;

    /* With a stop page of 128, ring_end is 32768. A 300-byte frame at offset 32640 gives first =
       128, and the other 172 bytes come from ring_start. A frame ending exactly at ring_end is not
       split. */
    if (ring_offset + count > ring_end)
        first = ring_end - ring_offset;
    memcpy(skb->data, window + ring_offset, (size_t)first);
    if (first < count)
        memcpy(skb->data + first, window + ring_start, (size_t)(count - first));
}

static char board_name[] = "vesk_test_board";

struct net_device *vesk_test_board_probe(unsigned long base, int irq, unsigned char *window,
                                         const unsigned char *station, int tx_start_page,
                                         int rx_start_page, int stop_page, int options)
{
    /* The size passed is only the board's extra space, which board_of() finds behind the core's
       record. */
    struct net_device *dev = __alloc_ei_netdev((int)sizeof(struct board));
    if (!dev)
        return NULL;

    dev->base_addr = base;
    dev->irq = irq;
    eth_hw_addr_set(dev, station);

    /* The record is filled in before NSVesk_init and register_netdev, so the callbacks and page
       limits are in place when the core first runs. */
    set_pointer(dev, EI_LOG_NAME, board_name);
    set_pointer(dev, EI_RESET, (void *)board_reset);
    set_pointer(dev, EI_GET_HDR, (void *)board_get_hdr);
    set_pointer(dev, EI_BLOCK_OUTPUT, (void *)board_block_output);
    set_pointer(dev, EI_BLOCK_INPUT, (void *)board_block_input);
    set_pointer(dev, EI_BOARD_MEM, window);
    *ei_field(dev, EI_TX_START_PAGE) = (unsigned char)tx_start_page;
    *ei_field(dev, EI_RX_START_PAGE) = (unsigned char)rx_start_page;
    *ei_field(dev, EI_STOP_PAGE) = (unsigned char)stop_page;
    if (options & BOARD_WORD16)
        *ei_field(dev, EI_FLAGS) |= EI_FLAG_WORD16;
    if (options & BOARD_BIGENDIAN)
        *ei_field(dev, EI_FLAGS) |= EI_FLAG_BIGENDIAN;

    struct board *b = board_of(dev);
    /* The board's callbacks read this copy of the pointer, not the one in the core's record. */
    b->window = window;

    NSVesk_init(dev, 0);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return NULL;
    }
    /* A failure from here on must undo the registration before freeing the device. */
    if (!(options & BOARD_NO_IRQ)) {
        if (request_irq((unsigned int)irq, ei_interrupt, 0, board_name, dev)) {
            unregister_netdev(dev);
            free_netdev(dev);
            return NULL;
        }
        b->irq_requested = 1;
    }
    return dev;
}

/* free_irq gets the same dev cookie that request_irq was given. The device is freed last because
   irq_requested and the core's record live inside it. */
void vesk_test_board_remove(struct net_device *dev)
{
    if (board_of(dev)->irq_requested)
        free_irq((unsigned int)dev->irq, dev);
    unregister_netdev(dev);
    free_netdev(dev);
}

/* Must be called before vesk_test_board_remove, which frees the counter with the device. */
int vesk_test_board_resets(struct net_device *dev)
{
    return board_of(dev)->resets;
}

EXPORT_SYMBOL(vesk_test_board_probe);
EXPORT_SYMBOL(vesk_test_board_remove);
EXPORT_SYMBOL(vesk_test_board_resets);

/* Loading creates no device; each one comes from a call to vesk_test_board_probe. */
static int board_init(void)
{
    return 0;
}

static void board_exit(void)
{
}

module_init(board_init);
module_exit(board_exit);
MODULE_LICENSE("GPL");
MODULE_DEPENDS("Vesk");
