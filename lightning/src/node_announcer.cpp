/*
 * Builds and signs what our node says about itself when a channel is announced: our channel_update
 * and node_announcement. announced() hands them to NodeGossip after the channel_announcement, and
 * that order matters there: an update for a channel not yet held is dropped.
 */
#include "node_announcer.hpp"

#include "wire/features.hpp"

#include <algorithm>

namespace ln {

NodeAnnouncer::NodeAnnouncer(crypto::PrivateKey node_key, crypto::Bytes32 chain_hash, std::optional<std::string> alias,
                             NodeGossip& gossip, Log log, Clock clock)
    : node_key_(std::move(node_key)),
      node_id_(node_key_.public_key()),
      chain_hash_(chain_hash),
      alias_(std::move(alias)),
      gossip_(gossip),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

crypto::CompactSignature NodeAnnouncer::sign_with_node_key(const crypto::Bytes32& digest) const {
    return node_key_.sign(digest);
}

gossip::OurPolicy NodeAnnouncer::policy_for(const channel::ChannelState& state) {
    gossip::OurPolicy policy;
    policy.cltv_expiry_delta = OUR_CLTV_EXPIRY_DELTA;
    policy.htlc_minimum_msat = std::max<std::uint64_t>(state.remote_params.htlc_minimum_msat, 1);
    // The channel's size in msat, or less if the peer allows less in flight: 1,000,000 sat is
    // 1,000,000,000 msat, cut to 500,000,000 under such a limit.
    policy.htlc_maximum_msat = std::min(state.funding_sat * 1000, state.remote_params.max_htlc_value_in_flight_msat);
    policy.fee_base_msat = OUR_FEE_BASE_MSAT;
    policy.fee_proportional_millionths = OUR_FEE_PROPORTIONAL_MILLIONTHS;
    return policy;
}

// The state must already have its short channel id, which is dereferenced here. A message that
// cannot be built is logged and does not hold back the others.
void NodeAnnouncer::announced(const channel::ChannelState& state, std::vector<std::uint8_t> announcement) {
    const auto now = clock_();
    gossip_.announce_own(std::move(announcement), state.funding_sat);
    // The one place our public channel_update is built and signed.
    auto update = gossip::make_channel_update(node_key_, chain_hash_, *state.short_channel_id, state.peer, now,
                                              policy_for(state));
    if (update) {
        gossip_.announce_own(std::move(*update));
    } else {
        log_("gossip: could not build our channel_update: " + update.error().message);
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
