/*
 * Turns decoded gossip messages into the entries the graph stores, copying fields and unpacking
 * flag bits and the address list. Nothing is verified here, so messages should have passed the
 * gossip checks first.
 */
#include "gossip/gossip_entries.hpp"

#include "gossip/gossip_checks.hpp"

namespace ln::gossip {

GossipChannel channel_entry(const wire::ChannelAnnouncement& a, std::uint64_t capacity_sat, std::uint32_t now) {
    GossipChannel channel;
    channel.short_channel_id = a.short_channel_id;
    channel.node_1 = a.node_id_1.bytes();
    channel.node_2 = a.node_id_2.bytes();
    channel.capacity_sat = capacity_sat;
    channel.features = a.features;
    // The caller's time of arrival, as the entry takes no date from the announcement.
    channel.announced_at = now;
    return channel;
}

GossipUpdate update_entry(const wire::ChannelUpdate& u) {
    GossipUpdate update;
    update.short_channel_id = u.short_channel_id;
    // The mask is bit 0, so this is 0 for node_1 and 1 for node_2.
    update.direction = u.channel_flags & UPDATE_DIRECTION;
    update.policy.htlc_minimum_msat = u.htlc_minimum_msat;
    // An update that passed check_channel_update has a maximum, so the 0 is only a fallback.
    update.policy.htlc_maximum_msat = u.htlc_maximum_msat.value_or(0);
    update.policy.fee_base_msat = u.fee_base_msat;
    update.policy.fee_proportional_millionths = u.fee_proportional_millionths;
    update.policy.last_update = u.timestamp;
    update.policy.cltv_expiry_delta = u.cltv_expiry_delta;
    update.policy.disabled = (u.channel_flags & UPDATE_DISABLED) != 0;
    return update;
}

GossipNode node_entry(const wire::NodeAnnouncement& announcement) {
    GossipNode node;
    node.id = announcement.node_id.bytes();
    node.features = announcement.features;
    node.addresses = split_addresses(announcement.addresses);
    return node;
}

// Cuts the packed list into one byte string per address, type byte included. A cut-off or unknown
// entry ends the walk, and the addresses before it are kept.
std::vector<std::vector<std::uint8_t>> split_addresses(crypto::ByteView addresses) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t at = 0;
    while (at < addresses.size()) {
        const std::uint8_t type = addresses[at];
        std::size_t size = 0;
        switch (type) {
            case 1: size = 1 + 4 + 2; break;
            case 2: size = 1 + 16 + 2; break;
            case 3: size = 1 + 10 + 2; break;
            case 4: size = 1 + 35 + 2; break;
            case 5:
                if (at + 1 >= addresses.size()) return out;
                // The second byte gives the name's length: 11 makes an entry of 15 bytes.
                size = 1 + 1 + addresses[at + 1] + 2;
                break;
            // An unknown type has no known length, so the next entry cannot be found.
            default: return out;
        }
        if (at + size > addresses.size()) return out;
        // Type 3 is left out of the result, but its size is still needed to step over it.
        if (type != 3) out.emplace_back(addresses.begin() + at, addresses.begin() + at + size);
        at += size;
    }
    return out;
}

}  // namespace ln::gossip
