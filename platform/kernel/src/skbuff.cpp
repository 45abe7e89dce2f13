// Socket buffers and the timestamping hooks.
#include "internal.h"
#include "kernel/net.h"
#include "kernel/task.h"

#include <atomic>
#include <cstring>

#include "olvek/netdevice.h"
#include "olvek/skbuff.h"

namespace kernel {
namespace {

// Plain event counts: each is bumped with relaxed ordering and read on its own, so two getters
// called in a row give no consistent snapshot.
std::atomic<unsigned long> sw_timestamps, clone_timestamps, consumed, dropped;
std::atomic<bool> defer_rx;

} // namespace

void defer_rx_timestamps(bool on) { defer_rx = on; }
unsigned long tx_software_timestamps() { return sw_timestamps; }
unsigned long tx_clone_timestamps() { return clone_timestamps; }
unsigned long consumed_skbs() { return consumed; }
unsigned long dropped_skbs() { return dropped; }

namespace detail {

// The record and its data are one block.
void free_skb(sk_buff* skb)
{
    tracked_free(skb);
}

} // namespace detail
} // namespace kernel

using namespace kernel::detail;

extern "C" {

// One block holds the record padded to a multiple of 64 bytes, then the data area, then the shared
// info, which starts at end. A request for 100 bytes gets a data area of 104.
struct sk_buff* __alloc_skb(unsigned int size, gfp_t flags, int skb_flags, int node)
{
    (void)skb_flags;
    (void)node;
    // Only a request that allows direct reclaim may sleep, so others pass even with interrupts
    // masked.
    if (flags & __GFP_DIRECT_RECLAIM)
        assert_may_sleep("socket buffer allocation");
    size = ALIGN(size, 8u);
    constexpr size_t record = ALIGN(sizeof(sk_buff), 64ul);
    auto* block = static_cast<unsigned char*>(
        tracked_alloc(record + size + sizeof(skb_shared_info), false, "skb"));
    if (!block)
        return nullptr;
    auto* skb = reinterpret_cast<sk_buff*>(block);
    unsigned char* head = block + record;
    // Only the record and the shared info are cleared here; the data area between them is not.
    std::memset(skb, 0, sizeof *skb);
    std::memset(head + size, 0, sizeof(skb_shared_info));
    // The buffer starts empty with no head room, so skb_push fails until space is reserved.
    skb->head = skb->data = skb->tail = head;
    skb->end = head + size;
    skb->users = 1;
    skb->truesize = size + sizeof(sk_buff);
    return skb;
}

struct sk_buff* __netdev_alloc_skb(struct net_device* dev, unsigned int length, gfp_t gfp)
{
    sk_buff* skb = __alloc_skb(length + NET_SKB_PAD, gfp, 0, -1);
    if (!skb)
        return nullptr;
    // The pad was added to the request, so length bytes of tail room remain after it becomes head
    // room.
    skb_reserve(skb, NET_SKB_PAD);
    skb->dev = dev;
    return skb;
}

// Returns the old tail, where the caller writes the len bytes just added. Running past end is
// fatal, not an error return.
void* skb_put(struct sk_buff* skb, unsigned int len)
{
    unsigned char* old = skb->tail;
    if (len > skb_tailroom(skb))
        kernel::bug("skb_put: %u bytes past the end of a buffer with %u bytes of room", len,
                    skb_tailroom(skb));
    skb->tail += len;
    skb->len += len;
    return old;
}

void* skb_push(struct sk_buff* skb, unsigned int len)
{
    if (len > skb_headroom(skb))
        kernel::bug("skb_push: %u bytes under a head room of %u", len, skb_headroom(skb));
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

// Drops len bytes from the front: pulling 14 from 60 leaves 46. Asking for more than len returns
// null and changes nothing, unlike skb_put and skb_push, which abort.
void* skb_pull(struct sk_buff* skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    skb->len -= len;
    return skb->data += len;
}

// Differs from kfree_skb only in the counter it raises; null is ignored and not counted.
void consume_skb(struct sk_buff* skb)
{
    if (!skb)
        return;
    kernel::consumed.fetch_add(1, std::memory_order_relaxed);
    free_skb(skb);
}

void kfree_skb(struct sk_buff* skb)
{
    if (!skb)
        return;
    kernel::dropped.fetch_add(1, std::memory_order_relaxed);
    free_skb(skb);
}

void skb_clone_tx_timestamp(struct sk_buff* skb)
{
    (void)skb;
    kernel::clone_timestamps.fetch_add(1, std::memory_order_relaxed);
}

void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps* hwtstamps)
{
    (void)orig_skb;
    (void)hwtstamps;
    kernel::sw_timestamps.fetch_add(1, std::memory_order_relaxed);
}

// True means the buffer is already freed and the caller must not touch it; false leaves it with
// the caller.
bool skb_defer_rx_timestamp(struct sk_buff* skb)
{
    if (!kernel::defer_rx)
        return false;
    // The timestamping layer takes the buffer; it has no use for it here.
    free_skb(skb);
    return true;
}

} // extern "C"
