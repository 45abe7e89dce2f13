// Vesk controller core: transmission through the two buffers, the
// interrupt service with its overrun recovery, polling and the transmit
// timeout.
#include <olvek/delay.h>
#include <olvek/etherdevice.h>
#include <olvek/jiffies.h>
#include <olvek/printk.h>
#include <olvek/string.h>

#include "vesk_core.h"

// Sends frames through two buffers on the card, so that one can wait loaded while the other is on
// the wire, and services the chip's interrupts. tx1 and tx2 are the state that both sides share
// under page_lock: 0 means free, a positive value is the length of a waiting frame, and -1 marks
// the frame being sent. The transmit path loads a buffer and starts it when txing is clear;
// otherwise the completion path starts it once the other buffer is done. A timeout resets the chip
// and clears that state. Register accesses here rely on page 0 being selected.
enum {
    // The service stops when a new status arrives while the pass counter
    // would reach this.
    MAX_SERVICE = 12,
    // 6 pages of 256 bytes give 1536, enough for a 1514-byte Ethernet frame without its checksum.
    TX_BUFFER_BYTES = VESK_TX_BUFFER_PAGES * VESK_PAGE_SIZE,
};

// The frame must already lie at start_page. The caller holds page_lock and does the bookkeeping of
// tx1, tx2 and txing.
static void trigger_send(struct net_device *dev, unsigned int length, int start_page)
{
    unsigned long base = dev->base_addr;

    outb(VESK_CMD_NODMA, base + VESK_REG_COMMAND);
    if (inb(base + VESK_REG_COMMAND) & VESK_CMD_TRANSMIT) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    // Length and page must be in place before the transmit command. A length of 1514 is 0x05EA, so
    // 0xEA goes to the low register and 0x05 to the high one.
    outb(length & 0xFF, base + VESK_REG_TX_COUNT_LO);
    outb(length >> 8, base + VESK_REG_TX_COUNT_HI);
    outb(start_page, base + VESK_REG_TX_PAGE);
    outb(VESK_CMD_NODMA | VESK_CMD_TRANSMIT | VESK_CMD_START, base + VESK_REG_COMMAND);
}

// Copies the frame to the card before returning, so the skb is released here and not at
// completion. Only the NETDEV_TX_BUSY return leaves it with the caller, which will offer it again.
static netdev_tx_t __ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    int send_length = (int)skb->len;
    const unsigned char *data = skb->data;
    unsigned char padded[ETH_ZLEN];
    unsigned long flags = 0;
    int output_page;

    // Ethernet's minimum is 60 bytes without the checksum. The zeroed tail keeps stale stack bytes
    // off the wire: a 42-byte frame gets 18 zeros.
    if (skb->len < ETH_ZLEN) {
        memset(padded, 0, ETH_ZLEN);
        memcpy(padded, skb->data, skb->len);
        send_length = ETH_ZLEN;
        data = padded;
    }

    // A frame that does not fit its buffer would overwrite the other buffer
    // or the ring.
    if (send_length > TX_BUFFER_BYTES) {
        spin_lock_irqsave(&ei_local->page_lock, flags);
        dev->stats.tx_dropped++;
        spin_unlock_irqrestore(&ei_local->page_lock, flags);
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }

    // Mask the chip with the lock held, then let go of the lock to disable
    // the line without waiting: the handler may be running and need it.
    spin_lock_irqsave(&ei_local->page_lock, flags);
    outb(0x00, base + VESK_REG_INT_MASK);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);

    disable_irq_nosync(dev->irq);
    // The plain lock is enough because the device's line is now disabled, so its handler cannot
    // interrupt this processor and spin on the lock. Other interrupts stay enabled during the slow
    // copy to the card.
    spin_lock(&ei_local->page_lock);
    // Tells __ei_interrupt that the chip is masked, so a call that still arrives is reported and
    // turned away. Every way out must clear it under the lock.
    ei_local->irqlock = 1;

    if (ei_local->tx1 == 0) {
        output_page = ei_local->tx_start_page;
        ei_local->tx1 = (short)send_length;
        if ((ei_local->msg_enable & MSGCLASS_TX_QUEUED) && ei_local->tx2 > 0)
            netdev_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei_local->tx2,
                       ei_local->lasttx, ei_local->txing);
    } else if (ei_local->tx2 == 0) {
        // The second buffer follows the first directly: with tx_start_page 0x40 the buffers start
        // at pages 0x40 and 0x46.
        output_page = ei_local->tx_start_page + VESK_TX_BUFFER_PAGES;
        ei_local->tx2 = (short)send_length;
        if ((ei_local->msg_enable & MSGCLASS_TX_QUEUED) && ei_local->tx1 > 0)
            netdev_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei_local->tx1,
                       ei_local->lasttx, ei_local->txing);
    } else {
        netif_dbg(ei_local->msg_enable, MSGCLASS_TX_ERROR, dev,
                  "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei_local->tx1, ei_local->tx2,
                  ei_local->lasttx);
        ei_local->irqlock = 0;
        // Both buffers are taken. The queue stays stopped until ei_tx_intr frees one and wakes it.
        netif_stop_queue(dev);
        outb(VESK_INT_ALL, base + VESK_REG_INT_MASK);
        dev->stats.tx_errors++;
        spin_unlock(&ei_local->page_lock);
        enable_irq(dev->irq);
        return NETDEV_TX_BUSY;
    }

    ei_local->block_output(dev, send_length, data, output_page);

    // With the transmitter idle the frame starts now and its positive length becomes -1. Otherwise
    // the length stays positive, which is how ei_tx_intr recognises a frame that waits.
    if (!ei_local->txing) {
        ei_local->txing = 1;
        trigger_send(dev, (unsigned int)send_length, output_page);
        if (output_page == ei_local->tx_start_page) {
            ei_local->tx1 = -1;
            ei_local->lasttx = -1;
        } else {
            ei_local->tx2 = -1;
            ei_local->lasttx = -2;
        }
    } else {
        ei_local->txqueue++;
    }

    // A buffer being sent holds -1 and counts as taken too, so the queue runs only while at least
    // one value is 0.
    if (ei_local->tx1 && ei_local->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei_local->irqlock = 0;
    outb(VESK_INT_ALL, base + VESK_REG_INT_MASK);
    // Bytes count when the frame is loaded and include the padding; packets count in ei_tx_intr
    // once the chip reports success.
    dev->stats.tx_bytes += send_length;
    spin_unlock(&ei_local->page_lock);
    enable_irq(dev->irq);

    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

extern "C" netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
    return __ei_start_xmit(skb, dev);
}

// A frame has left the chip: free its buffer, start the waiting one.
static void ei_tx_intr(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    // Read before the next frame is triggered, since the status must describe the one that just
    // ended.
    int status = inb(base + VESK_REG_TX_STATUS);

    // Acknowledged before the next send, or the completion of that next frame could be wiped out
    // with this one.
    outb(VESK_INT_TX, base + VESK_REG_INT_STATUS);
    ei_local->txqueue--;

    // The negative value tells which buffer was on the wire. With tx1 = -1 and tx2 = 60, tx1
    // becomes 0, the second buffer is started, tx2 becomes -1 and lasttx 2.
    if (ei_local->tx1 < 0) {
        if (ei_local->lasttx != 1 && ei_local->lasttx != -1)
            pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei_local->log_name, ei_local->lasttx,
                   ei_local->tx1);
        ei_local->tx1 = 0;
        if (ei_local->tx2 > 0) {
            ei_local->txing = 1;
            trigger_send(dev, (unsigned int)ei_local->tx2, ei_local->tx_start_page + VESK_TX_BUFFER_PAGES);
            // This start does not come from the transmit operation, so the watchdog's clock is
            // restarted by hand.
            netif_trans_update(dev);
            ei_local->tx2 = -1;
            ei_local->lasttx = 2;
        } else {
            ei_local->lasttx = 20;
            ei_local->txing = 0;
        }
    } else if (ei_local->tx2 < 0) {
        if (ei_local->lasttx != 2 && ei_local->lasttx != -2)
            pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei_local->log_name, ei_local->lasttx,
                   ei_local->tx2);
        ei_local->tx2 = 0;
        if (ei_local->tx1 > 0) {
            ei_local->txing = 1;
            trigger_send(dev, (unsigned int)ei_local->tx1, ei_local->tx_start_page);
            netif_trans_update(dev);
            ei_local->tx1 = -1;
            ei_local->lasttx = 1;
        } else {
            ei_local->lasttx = 10;
            ei_local->txing = 0;
        }
    }

    if (status & VESK_TXS_COLLIDED)
        dev->stats.collisions++;
    if (status & VESK_TXS_SENT) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        if (status & VESK_TXS_ABORTED) {
            dev->stats.tx_aborted_errors++;
            // Ethernet gives a frame up after 16 collided attempts.
            dev->stats.collisions += 16;
        }
        if (status & VESK_TXS_CARRIER_LOST)
            dev->stats.tx_carrier_errors++;
        if (status & VESK_TXS_FIFO_UNDERRUN)
            dev->stats.tx_fifo_errors++;
        if (status & VESK_TXS_HEARTBEAT)
            dev->stats.tx_heartbeat_errors++;
        if (status & VESK_TXS_WINDOW)
            dev->stats.tx_window_errors++;
    }
    netif_wake_queue(dev);
}

// Frames that were neither aborted nor underrun only have their errors counted here: no buffer is
// freed and no waiting frame is started.
static void ei_tx_failure(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    unsigned char status = inb(base + VESK_REG_TX_STATUS);

    outb(VESK_INT_TX_ERR, base + VESK_REG_INT_STATUS);

    // An aborted or underrun frame is finished: its errors count there.
    if (status & (VESK_TXS_ABORTED | VESK_TXS_FIFO_UNDERRUN)) {
        ei_tx_intr(dev);
        return;
    }
    dev->stats.tx_errors++;
    if (status & VESK_TXS_CARRIER_LOST)
        dev->stats.tx_carrier_errors++;
    if (status & VESK_TXS_HEARTBEAT)
        dev->stats.tx_heartbeat_errors++;
    if (status & VESK_TXS_WINDOW)
        dev->stats.tx_window_errors++;
}

// The ring was overwritten: stop, drain what is there, restart, and send
// again a frame that the stop cut off.
static void ei_rx_overrun(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    // Must be read before the stop command below overwrites the register.
    bool was_sending = inb(base + VESK_REG_COMMAND) & VESK_CMD_TRANSMIT;
    bool resend = false;

    outb(VESK_CMD_NODMA | VESK_CMD_STOP, base + VESK_REG_COMMAND);
    netif_dbg(ei_local->msg_enable, MSGCLASS_RX_ERROR, dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // A busy wait, because this runs in the interrupt service with page_lock held and may not
    // sleep. It gives a transfer in progress time to end.
    mdelay(10);
    outb(0x00, base + VESK_REG_DMA_COUNT_LO);
    outb(0x00, base + VESK_REG_DMA_COUNT_HI);

    // If neither completion bit is set, the stop cut the frame off. If one is set, the frame has
    // ended and the normal transmit service deals with it; sending it again would duplicate it.
    if (was_sending)
        resend = !(inb(base + VESK_REG_INT_STATUS) & (VESK_INT_TX | VESK_INT_TX_ERR));

    // The chip has to run again while the ring is drained, and loopback keeps its transmitter off
    // the wire until that is done.
    outb(VESK_TXCFG_LOOPBACK, base + VESK_REG_TX_CONFIG);
    outb(VESK_CMD_NODMA | VESK_CMD_START, base + VESK_REG_COMMAND);
    ei_receive(dev);
    outb(VESK_INT_OVERWRITE, base + VESK_REG_INT_STATUS);
    outb(VESK_TXCFG_NORMAL, base + VESK_REG_TX_CONFIG);

    // The count and page registers still hold the frame.
    if (resend)
        outb(VESK_CMD_NODMA | VESK_CMD_START | VESK_CMD_TRANSMIT, base + VESK_REG_COMMAND);
}

static irqreturn_t __ei_interrupt(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    int nr_serviced = 0;
    bool stopped_card = false;

    spin_lock(&ei_local->page_lock);

    if (ei_local->irqlock) {
        // Offset 0x0F reads the missed-frame tally on page 0.
        int int_mask = inb(base + VESK_REG_INT_MASK);
        int int_status = inb(base + VESK_REG_INT_STATUS);
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", int_status, int_mask);
        spin_unlock(&ei_local->page_lock);
        return IRQ_NONE;
    }

    outb(VESK_CMD_NODMA, base + VESK_REG_COMMAND);
    netif_dbg(ei_local->msg_enable, MSGCLASS_INTERRUPT, dev, "interrupt(isr=%#2.2x)\n",
              inb(base + VESK_REG_INT_STATUS));

    int status = inb(base + VESK_REG_INT_STATUS);
    // Nothing is pending, so the interrupt came from another device on a shared line.
    if (status == 0) {
        spin_unlock(&ei_local->page_lock);
        return IRQ_NONE;
    }

    // The counter rises before the test, so at most 11 passes run. Each pass works on one reading
    // of the status and ends by taking a new one.
    while (status != 0 && ++nr_serviced < MAX_SERVICE) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            outb(status, base + VESK_REG_INT_STATUS);
            stopped_card = true;
            break;
        }
        // The overrun recovery drains the ring itself, so the plain receive step is skipped.
        if (status & VESK_INT_OVERWRITE)
            ei_rx_overrun(dev);
        else if (status & (VESK_INT_RX | VESK_INT_RX_ERR))
            ei_receive(dev);

        // If both bits are set, only the completion is handled now. ei_tx_intr does not
        // acknowledge the error bit, so the next reading shows it again.
        if (status & VESK_INT_TX)
            ei_tx_intr(dev);
        else if (status & VESK_INT_TX_ERR)
            ei_tx_failure(dev);

        if (status & VESK_INT_COUNTERS) {
            ei_add_tallies(dev);
            outb(VESK_INT_COUNTERS, base + VESK_REG_INT_STATUS);
        }
        if (status & VESK_INT_DMA_DONE)
            outb(VESK_INT_DMA_DONE, base + VESK_REG_INT_STATUS);

        outb(VESK_CMD_NODMA | VESK_CMD_START, base + VESK_REG_COMMAND);
        status = inb(base + VESK_REG_INT_STATUS);
    }

    if (!stopped_card && status != 0 && (ei_local->msg_enable & MSGCLASS_INTERRUPT)) {
        outb(VESK_CMD_NODMA | VESK_CMD_START, base + VESK_REG_COMMAND);
        // All ones is what a removed card reads, so that value gives no warning.
        if (status != 0xFF)
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
        outb(VESK_INT_ALL, base + VESK_REG_INT_STATUS);
    }

    spin_unlock(&ei_local->page_lock);
    return IRQ_HANDLED;
}

// Board drivers must register the line with the net_device as dev_id.
extern "C" irqreturn_t ei_interrupt(int irq, void *dev_id)
{
    (void)irq;
    return __ei_interrupt((struct net_device *)dev_id);
}

// disable_irq waits for a running handler to finish, so the caller must not hold page_lock, which
// that handler may need.
extern "C" void ei_poll(struct net_device *dev)
{
    disable_irq(dev->irq);
    __ei_interrupt(dev);
    enable_irq(dev->irq);
}

static void __ei_tx_timeout(struct net_device *dev, unsigned int txqueue)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    unsigned long now = jiffies;
    unsigned long started = dev_trans_start(dev);
    unsigned long flags = 0;
    (void)txqueue;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    dev->stats.tx_errors++;
    int tx_status = inb(base + VESK_REG_TX_STATUS);
    int int_status = inb(base + VESK_REG_INT_STATUS);
    bool never_sent = dev->stats.tx_packets == 0;
    spin_unlock_irqrestore(&ei_local->page_lock, flags);

    netdev_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
               (tx_status & VESK_TXS_ABORTED) ? "excess collisions." : int_status ? "lost interrupt?" : "cable problem?",
               tx_status, int_status, (int)(now - started));

    // Nothing ever went out and nothing is pending: try the other port.
    if (!int_status && never_sent)
        ei_local->interface_num ^= 1;

    // The line goes off before the locks are taken, so the handler cannot spin on page_lock on
    // this processor. The two locks follow the order used by ei_open, as the restart reloads the
    // receive filter.
    disable_irq_nosync(dev->irq);
    ei_lock_for_reload(dev);
    spin_lock(&ei_local->page_lock);
    ei_local->reset_vesk(dev);
    // Sets tx1, tx2 and txing to 0: frames still in the buffers are given up, and the queue can be
    // woken with both free.
    __NSVesk_init(dev, 1);
    spin_unlock(&ei_local->page_lock);
    ei_unlock_after_reload(dev);
    enable_irq(dev->irq);
    netif_wake_queue(dev);
}

extern "C" void ei_tx_timeout(struct net_device *dev, unsigned int txqueue)
{
    __ei_tx_timeout(dev, txqueue);
}
