// Checked gossip messages as the graph holds them: a channel_announcement's channel, a
// channel_update's direction policy, a node_announcement's features and addresses.
#pragma once

#include "gossip/network_graph.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <vector>

namespace ln::gossip {

GossipChannel channel_entry(const wire::ChannelAnnouncement& announcement, std::uint64_t capacity_sat,
                            std::uint32_t now);
GossipUpdate update_entry(const wire::ChannelUpdate& update);
GossipNode node_entry(const wire::NodeAnnouncement& announcement);

//! The address descriptors of a node_announcement, each with its type byte: IPv4, IPv6, Tor v3
//! and DNS names. Reading stops at the first descriptor of an unknown type (its length is not
//! known) or one cut short; the deprecated Tor v2 type is skipped.
std::vector<std::vector<std::uint8_t>> split_addresses(crypto::ByteView addresses);

}  // namespace ln::gossip
