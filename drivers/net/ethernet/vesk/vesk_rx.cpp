// Vesk controller core: draining the receive ring.
#include <olvek/etherdevice.h>
#include <olvek/printk.h>

#include "vesk_core.h"

enum {
    RX_PASSES = 9,
    RX_MIN_FRAME = 60,
    RX_MAX_FRAME = 1518,
};

// The header's next page may be one further than the count implies (the
// chip rounds up past its checksum bytes), and either may have wrapped.
static bool next_page_plausible(int next_page, unsigned char expected, int ring_pages)
{
    return next_page == expected || next_page == expected + 1 ||
           next_page == expected - ring_pages || next_page == expected + 1 - ring_pages;
}

// Caller holds page_lock; the chip is on page 0 on entry and on return.
void ei_receive(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    const int ring_pages = ei_local->stop_page - ei_local->rx_start_page;
    struct evesk_pkt_hdr rx_frame;

    for (int pass = 0; pass < RX_PASSES; pass++) {
        outb(VESK_CMD_NODMA | VESK_CMD_PAGE1, base + VESK_REG_COMMAND);
        unsigned char write_page = inb(base + VESK_REG_WRITE_PAGE);
        outb(VESK_CMD_NODMA, base + VESK_REG_COMMAND);

        unsigned char this_frame = inb(base + VESK_REG_BOUNDARY) + 1;
        if (this_frame >= ei_local->stop_page)
            this_frame = ei_local->rx_start_page;

        // A removed card reads all ones; its page 0 is no news.
        if ((ei_local->msg_enable & MSGCLASS_RX_STATUS) && this_frame != ei_local->rx_read_page &&
            (this_frame != 0x0 || write_page != 0xFF))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                       ei_local->rx_read_page);

        if (this_frame == write_page)
            break; // the ring is empty

        unsigned short current_offset = (unsigned short)(this_frame << 8);
        ei_local->get_vesk_hdr(dev, &rx_frame, this_frame);
        int pkt_len = rx_frame.byte_count - (int)sizeof(struct evesk_pkt_hdr);
        int pkt_stat = rx_frame.frame_status;

        unsigned char next_frame = (unsigned char)(this_frame + 1 + (rx_frame.byte_count >> 8));
        if (!next_page_plausible(rx_frame.next_page, next_frame, ring_pages)) {
            // Not trusted: drop everything stored up to the chip's position.
            ei_local->rx_read_page = write_page;
            outb(write_page - 1, base + VESK_REG_BOUNDARY);
            dev->stats.rx_errors++;
            continue;
        }

        if (pkt_len < RX_MIN_FRAME || pkt_len > RX_MAX_FRAME) {
            netif_dbg(ei_local->msg_enable, MSGCLASS_RX_STATUS, dev,
                      "bogus packet size: %d, status=%#2x nxpg=%#2x\n", rx_frame.byte_count,
                      rx_frame.frame_status, rx_frame.next_page);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((pkt_stat & 0x0F) == VESK_RXS_OK) {
            struct sk_buff *skb = netdev_alloc_skb(dev, pkt_len + 2);
            if (!skb) {
                // The frame stays in the ring for the next call.
                netif_err(ei_local->msg_enable, MSGCLASS_RX_ERROR, dev,
                          "Couldn't allocate a sk_buff of size %d\n", pkt_len);
                dev->stats.rx_dropped++;
                break;
            }
            skb_reserve(skb, 2); // align the IP header
            skb_put(skb, pkt_len);
            ei_local->block_input(dev, pkt_len, skb, current_offset + sizeof(rx_frame));
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb))
                netif_rx(skb);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += pkt_len;
            if (pkt_stat & VESK_RXS_MULTICAST)
                dev->stats.multicast++;
        } else {
            netif_err(ei_local->msg_enable, MSGCLASS_RX_ERROR, dev,
                      "bogus packet: status=%#2x nxpg=%#2x size=%d\n", rx_frame.frame_status,
                      rx_frame.next_page, pkt_len);
            dev->stats.rx_errors++;
            if (pkt_stat & VESK_RXS_FIFO_OVERRUN)
                dev->stats.rx_fifo_errors++;
        }

        next_frame = rx_frame.next_page;
        if (next_frame >= ei_local->stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
            next_frame = ei_local->rx_start_page;
        }
        ei_local->rx_read_page = next_frame;
        outb(next_frame - 1, base + VESK_REG_BOUNDARY);
    }

    outb(VESK_INT_RX | VESK_INT_RX_ERR, base + VESK_REG_INT_STATUS);
}
