#include "gossip/gossip_queries.hpp"

#include <algorithm>

namespace ln::gossip {

namespace {

// encoded_short_ids: encoding type 0 (uncompressed) followed by no ids.
const std::vector<std::uint8_t> NO_SHORT_IDS{0};

template <class T>
void take_and_drop(peer::MessageRouter& router) {
    router.on<T>([](const peer::PeerMessage&, const T&) {});
}

void reply(const peer::PeerDirectory& peers, const peer::PeerMessage& query,
           Result<std::vector<std::uint8_t>> answer) {
    if (answer) (void)peers.send(query.node_id, std::move(*answer), query.connection);
}

}  // namespace

Result<std::vector<std::uint8_t>> answer_channel_range(const wire::QueryChannelRange& query) {
    wire::ReplyChannelRange reply;
    reply.chain_hash = query.chain_hash;
    reply.first_blocknum = query.first_blocknum;
    // The reply must reach past the query's first block, so it covers one block at least.
    reply.number_of_blocks = std::max<std::uint32_t>(query.number_of_blocks, 1);
    reply.sync_complete = 1;
    reply.encoded_short_ids = NO_SHORT_IDS;
    return reply.encode();
}

Result<std::vector<std::uint8_t>> answer_short_channel_ids(const wire::QueryShortChannelIds& query) {
    wire::ReplyShortChannelIdsEnd reply;
    reply.chain_hash = query.chain_hash;
    reply.full_information = 0;
    return reply.encode();
}

void serve_gossip_without_graph(peer::MessageRouter& router, const peer::PeerDirectory& peers) {
    take_and_drop<wire::ChannelAnnouncement>(router);
    take_and_drop<wire::NodeAnnouncement>(router);
    take_and_drop<wire::ChannelUpdate>(router);
    take_and_drop<wire::ReplyChannelRange>(router);
    take_and_drop<wire::ReplyShortChannelIdsEnd>(router);
    // No gossip of others is relayed, so a peer's filter changes nothing that is sent.
    take_and_drop<wire::GossipTimestampFilter>(router);
    router.on<wire::QueryChannelRange>([&peers](const peer::PeerMessage& m, const wire::QueryChannelRange& q) {
        reply(peers, m, answer_channel_range(q));
    });
    router.on<wire::QueryShortChannelIds>([&peers](const peer::PeerMessage& m, const wire::QueryShortChannelIds& q) {
        reply(peers, m, answer_short_channel_ids(q));
    });
}

}  // namespace ln::gossip
