// Network side of the platform (test side): namespaces, routing-netlink
// requests from raw message bytes, frames handed to the stack, timestamp
// events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct net;
struct net_device;

namespace kernel {

net* create_net(const std::string& name);
void destroy_net(net* ns); // the namespace must have no devices left

// Runs one routing-netlink request (RTM_NEWLINK or RTM_DELLINK message
// bytes, header included) as a task in namespace ns. 0 or a negated error.
int rtnl_request(net* ns, const std::vector<std::uint8_t>& message);

net_device* find_device(net* ns, const std::string& name);
std::vector<std::string> device_names(net* ns);
bool link_kind_registered(const std::string& kind);

struct received_frame {
    std::string device;
    std::vector<std::uint8_t> data; // from the Ethernet header on
    std::uint16_t protocol;
    std::uint8_t pkt_type;
};
// Frames that netif_rx took since the last call; their buffers are freed.
std::vector<received_frame> take_received();

// The timestamping layer: when set, skb_defer_rx_timestamp keeps buffers.
void defer_rx_timestamps(bool on);
unsigned long tx_software_timestamps();
unsigned long tx_clone_timestamps();
unsigned long consumed_skbs();
unsigned long dropped_skbs();

// Next random bytes come from this list before the generator.
void script_random_bytes(const std::vector<std::uint8_t>& bytes);

} // namespace kernel
