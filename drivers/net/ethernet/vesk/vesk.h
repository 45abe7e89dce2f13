// The Vesk controller core: the per-device record shared with board
// drivers, the register file and the core's exported functions.
#pragma once

#include <olvek/interrupt.h>
#include <olvek/io.h>
#include <olvek/netdevice.h>
#include <olvek/spinlock.h>

// Frame header that the chip writes at the start of a ring page.
struct evesk_pkt_hdr {
    unsigned char frame_status; // VESK_RXS_*
    unsigned char next_page;    // ring page of the following frame
    unsigned short byte_count;  // header included, little-endian
};

// Per-device record at the start of the device's private area; board
// drivers built apart rely on every offset (checked below).
struct ei_device {
    const char *log_name;
    void (*reset_vesk)(struct net_device *dev);
    void (*get_vesk_hdr)(struct net_device *dev, struct evesk_pkt_hdr *hdr, int ring_page);
    void (*block_output)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
    void (*block_input)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
    unsigned long rmem_start;
    unsigned long rmem_end;
    void *board_mem;
    unsigned char mcfilter[8];
    unsigned char board_flag : 1;
    unsigned char word16 : 1;
    unsigned char bigendian : 1;
    unsigned char txing : 1;
    unsigned char irqlock : 1;
    unsigned char dmaing : 1;
    unsigned char tx_start_page;
    unsigned char rx_start_page;
    unsigned char stop_page;
    unsigned char rx_read_page;
    unsigned char interface_num;
    unsigned char txqueue;
    short tx1;
    short tx2;
    short lasttx;
    unsigned char reg0;
    unsigned char reg5;
    unsigned char saved_irq;
    void *reg_map;
    spinlock_t page_lock;
    unsigned long board_private;
    u32 msg_enable;
};

static_assert(offsetof(struct ei_device, reset_vesk) == 8);
static_assert(offsetof(struct ei_device, block_input) == 32);
static_assert(offsetof(struct ei_device, board_mem) == 56);
static_assert(offsetof(struct ei_device, mcfilter) == 64);
static_assert(offsetof(struct ei_device, tx_start_page) == 73);
static_assert(offsetof(struct ei_device, rx_read_page) == 76);
static_assert(offsetof(struct ei_device, txqueue) == 78);
static_assert(offsetof(struct ei_device, tx1) == 80);
static_assert(offsetof(struct ei_device, lasttx) == 84);
static_assert(offsetof(struct ei_device, saved_irq) == 88);
static_assert(offsetof(struct ei_device, reg_map) == 96);
static_assert(offsetof(struct ei_device, page_lock) == 104);
static_assert(offsetof(struct ei_device, board_private) == 136);
static_assert(offsetof(struct ei_device, msg_enable) == 144);
static_assert(sizeof(struct ei_device) == 152);

// Register offsets from base_addr. Offsets 1-15 mean different registers
// on page 0 and page 1; reads and writes of one offset can differ too.
enum {
    VESK_REG_COMMAND = 0x00,
    // page 0
    VESK_REG_PAGE_START = 0x01,
    VESK_REG_PAGE_STOP = 0x02,
    VESK_REG_BOUNDARY = 0x03,
    VESK_REG_TX_PAGE = 0x04,      // write
    VESK_REG_TX_STATUS = 0x04,    // read
    VESK_REG_TX_COUNT_LO = 0x05,
    VESK_REG_TX_COUNT_HI = 0x06,
    VESK_REG_INT_STATUS = 0x07,
    VESK_REG_DMA_COUNT_LO = 0x0A,
    VESK_REG_DMA_COUNT_HI = 0x0B,
    VESK_REG_RX_CONFIG = 0x0C,
    VESK_REG_TX_CONFIG = 0x0D,    // write
    VESK_REG_TALLY_FRAME = 0x0D,  // read
    VESK_REG_DATA_CONFIG = 0x0E,  // write
    VESK_REG_TALLY_CRC = 0x0E,    // read
    VESK_REG_INT_MASK = 0x0F,     // write
    VESK_REG_TALLY_MISSED = 0x0F, // read
    // page 1
    VESK_REG_STATION_ADDR = 0x01, // 6 bytes
    VESK_REG_WRITE_PAGE = 0x07,
    VESK_REG_MULTICAST = 0x08,    // 8 bytes
};

// Command register bits.
enum {
    VESK_CMD_STOP = 0x01,
    VESK_CMD_START = 0x02,
    VESK_CMD_TRANSMIT = 0x04,
    VESK_CMD_NODMA = 0x20,
    VESK_CMD_PAGE1 = 0x40,
};

// Interrupt status and mask bits.
enum {
    VESK_INT_RX = 0x01,
    VESK_INT_TX = 0x02,
    VESK_INT_RX_ERR = 0x04,
    VESK_INT_TX_ERR = 0x08,
    VESK_INT_OVERWRITE = 0x10,
    VESK_INT_COUNTERS = 0x20,
    VESK_INT_DMA_DONE = 0x40,
    VESK_INT_ALL = 0x3F,
};

// Receive configuration.
enum {
    VESK_RXCFG_BROADCAST = 0x04,
    VESK_RXCFG_MULTICAST = 0x08,
    VESK_RXCFG_PROMISCUOUS = 0x10,
    VESK_RXCFG_MONITOR = 0x20,
};

// Transmit and data configuration.
enum {
    VESK_TXCFG_NORMAL = 0x00,
    VESK_TXCFG_LOOPBACK = 0x02,
    VESK_DCFG_WORD = 0x01,
    VESK_DCFG_BIG_ENDIAN = 0x02,
    VESK_DCFG_BYTE = 0x48,
};

// Receive status (frame header) and transmit status bits.
enum {
    VESK_RXS_OK = 0x01,
    VESK_RXS_FIFO_OVERRUN = 0x08,
    VESK_RXS_MULTICAST = 0x20,
    VESK_TXS_SENT = 0x01,
    VESK_TXS_COLLIDED = 0x04,
    VESK_TXS_ABORTED = 0x08,
    VESK_TXS_CARRIER_LOST = 0x10,
    VESK_TXS_FIFO_UNDERRUN = 0x20,
    VESK_TXS_HEARTBEAT = 0x40,
    VESK_TXS_WINDOW = 0x80,
};

enum {
    VESK_PAGE_SIZE = 256,
    VESK_TX_BUFFER_PAGES = 6,
};

// Message classes of msg_enable.
enum {
    MSGCLASS_DRIVER = NETIF_MSG_DRV,
    MSGCLASS_PROBE = NETIF_MSG_PROBE,
    MSGCLASS_RX_ERROR = NETIF_MSG_RX_ERR,
    MSGCLASS_TX_ERROR = NETIF_MSG_TX_ERR,
    MSGCLASS_TX_QUEUED = NETIF_MSG_TX_QUEUED,
    MSGCLASS_INTERRUPT = NETIF_MSG_INTR,
    MSGCLASS_RX_STATUS = NETIF_MSG_RX_STATUS,
    MSGCLASS_DEFAULT = MSGCLASS_DRIVER | MSGCLASS_PROBE | MSGCLASS_RX_ERROR | MSGCLASS_TX_ERROR,
};

extern "C" {
extern const struct net_device_ops ei_netdev_ops;
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
struct net_device_stats *ei_get_stats(struct net_device *dev);
// The receive-mode operation: the platform calls it with the device's
// address-list lock held.
void ei_set_multicast_list(struct net_device *dev);
void ei_tx_timeout(struct net_device *dev, unsigned int txqueue);
irqreturn_t ei_interrupt(int irq, void *dev_id);
void ei_poll(struct net_device *dev);
struct net_device *__alloc_ei_netdev(int board_priv_size);
// Takes no lock. On a live device the caller holds page_lock, and with
// start_chip (which reloads the filter from the multicast list) first the
// device's address-list lock, as the core's own paths do.
void NSVesk_init(struct net_device *dev, int start_chip);
}
