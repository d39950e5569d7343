/*
 * Signs digests with the node key and, once a channel is announced, hands gossip the channel's
 * announcement, our update for it and a freshly built node announcement, in that order. A missing
 * update or a failed build is logged and does not stop the rest.
 */
#include "node/node_announcer.hpp"

#include "wire/features.hpp"

#include <algorithm>

namespace ln {

// node_id_ is derived from the member node_key_, since the parameter is already moved from, so
// node_key_ must stay declared first.
NodeAnnouncer::NodeAnnouncer(crypto::PrivateKey node_key, std::optional<std::string> alias,
                             NodeGossip& gossip, Log log, Clock clock)
    : node_key_(std::move(node_key)),
      node_id_(node_key_.public_key()),
      alias_(std::move(alias)),
      gossip_(gossip),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

crypto::CompactSignature NodeAnnouncer::sign_with_node_key(const crypto::Bytes32& digest) const {
    return node_key_.sign(digest);
}

void NodeAnnouncer::announced(const channel::ChannelState& state, std::vector<std::uint8_t> announcement,
                              std::vector<std::uint8_t> our_update) {
    const auto now = clock_();
    // Goes first because BOLT 7 has receivers ignore a node_announcement from a node they know no
    // channel of.
    gossip_.announce_own(std::move(announcement), state.funding_sat);
    if (!our_update.empty()) {
        gossip_.announce_own(std::move(our_update));
    } else {
        log_("gossip: no channel_update of ours for channel " + std::to_string(*state.short_channel_id));
    }
    auto node = gossip::make_node_announcement(node_key_, now, alias_.value_or(""),
                                               wire::our_init_features().to_bytes(), {});
    if (node) {
        gossip_.announce_own(std::move(*node));
    } else {
        log_("gossip: could not build our node_announcement: " + node.error().message);
    }
}

}  // namespace ln
