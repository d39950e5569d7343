// Gossip while the node keeps no channel graph of its own: what peers send is checked to decode
// and taken, and their queries get truthful answers (no channels in any block range, no full
// information on any chain), so a peer that syncs through gossip_queries never waits for
// replies that do not come. The graph takes these messages over when it exists.
#pragma once

#include "lightning/result.hpp"
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <vector>

namespace ln::gossip {

//! The one reply_channel_range for a query: the queried range (at least one block), complete,
//! listing no channels. Fails only if the reply cannot be encoded.
Result<std::vector<std::uint8_t>> answer_channel_range(const wire::QueryChannelRange& query);

//! The reply_short_channel_ids_end for a query: nothing is known of the ids, so
//! full_information is 0 (the querier should ask elsewhere).
Result<std::vector<std::uint8_t>> answer_short_channel_ids(const wire::QueryShortChannelIds& query);

//! Registers the gossip message types on `router`: announcements, updates and replies are
//! decoded and dropped; queries are answered through `peers` on the connection they came by.
//! The handlers run on the peer loop (they never wait); `peers` must outlive the router.
void serve_gossip_without_graph(peer::MessageRouter& router, const peer::PeerDirectory& peers);

}  // namespace ln::gossip
