// Any bytes as a peer's gossip: the first byte picks what reads them. Announcements and updates
// go through their checks (which must refuse them, signatures being out of reach, without
// failing otherwise) and into a graph unchecked (which must stay a graph its own codec reads
// back); encoded short channel ids read back to what they encode, query flags read one per id
// or not at all; a peer's replies go through our query side; our replies to a query cover it
// back to back, each within the message limit.
#include "gossip/gossip_checks.hpp"
#include "gossip/gossip_entries.hpp"
#include "gossip/graph_codec.hpp"
#include "gossip/short_ids.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace ln;

const crypto::Bytes32 CHAIN{};

template <class T>
std::optional<T> as(crypto::ByteView bytes) {
    if (bytes.size() < 2) return std::nullopt;
    auto decoded = T::decode(bytes.subspan(2));
    if (!decoded) return std::nullopt;
    return std::optional<T>{std::move(*decoded)};
}

void announcements(crypto::ByteView bytes) {
    gossip::GossipBatch batch;
    if (auto a = as<wire::ChannelAnnouncement>(bytes)) {
        (void)gossip::check_channel_announcement(bytes, *a, CHAIN);
        (void)gossip::check_funding_output(*a, gossip::announced_funding_script(*a), 1, false);
        auto channel = gossip::channel_entry(*a, 1000, 1);
        if (channel.node_1 < channel.node_2) batch.channels.push_back(channel);
    }
    if (auto u = as<wire::ChannelUpdate>(bytes)) {
        (void)gossip::check_channel_update(bytes, *u, CHAIN, {}, 1);
        batch.updates.push_back(gossip::update_entry(*u));
    }
    if (auto n = as<wire::NodeAnnouncement>(bytes)) {
        (void)gossip::check_node_announcement(bytes, *n, true, std::nullopt, 1);
        auto node = gossip::node_entry(*n);
        std::size_t total = 0;
        for (const auto& address : node.addresses) total += address.size();
        if (total > n->addresses.size()) __builtin_trap();
        batch.nodes.push_back(std::move(node));
    }
    gossip::NetworkGraph graph;
    if (!graph.apply(batch)) return;
    auto read = gossip::decode_graph(gossip::encode_graph(graph), graph.rgs_timestamp());
    if (!read || !(*read == graph)) __builtin_trap();
}

void short_ids(crypto::ByteView bytes) {
    // The same bytes as a query's flags: read as one flag per id, or refused.
    wire::QueryShortChannelIds flagged;
    flagged.tlvs.query_flags = wire::QueryShortChannelIdsTlvs::QueryFlags{0, {bytes.begin(), bytes.end()}};
    if (auto flags = gossip::query_flags(flagged, bytes.size() / 2); flags && flags->size() != bytes.size() / 2)
        __builtin_trap();
    auto ids = gossip::decode_short_ids(bytes);
    if (!ids) return;
    if (!std::ranges::equal(gossip::encode_short_ids(*ids), bytes)) __builtin_trap();
    // Our replies to a query over these ids (sorted, once each), read back by our query side.
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    const std::uint32_t first = bytes.size() > 9 ? bytes[1] << 8 | bytes[2] : 0;
    const std::uint32_t blocks = bytes.size() > 9 ? static_cast<std::uint32_t>(bytes[3]) << 24 | bytes[4] : 0;
    wire::QueryChannelRange query;
    query.first_blocknum = first;
    query.number_of_blocks = blocks;
    const std::size_t max_ids = 1 + (bytes.size() % 5);
    auto replies = gossip::channel_range_replies(query, *ids, CHAIN, max_ids);
    if (!replies) __builtin_trap();
    gossip::ChannelRangeQuery ours(CHAIN, first, blocks);
    for (const auto& reply : *replies) {
        if (reply.size() > 65535 || ours.done()) __builtin_trap();
        auto decoded = as<wire::ReplyChannelRange>(reply);
        if (!decoded || !ours.take(*decoded)) __builtin_trap();
    }
    if (!ours.done()) __builtin_trap();
}

void reply(crypto::ByteView bytes) {
    constexpr std::size_t MAX_IDS = 64;
    gossip::ChannelRangeQuery ours(CHAIN, 100, 1000, MAX_IDS);
    // One message after another, each prefixed by its length byte.
    while (!bytes.empty()) {
        const std::size_t size = std::min<std::size_t>(bytes[0], bytes.size() - 1);
        if (auto r = as<wire::ReplyChannelRange>(bytes.subspan(1, size))) (void)ours.take(*r);
        bytes = bytes.subspan(1 + size);
    }
    // However the peer orders its replies, what we hold stays within the range and the bound.
    if (ours.ids().size() > MAX_IDS) __builtin_trap();
    for (const auto id : ours.ids())
        if ((id >> 40) < 100 || (id >> 40) >= 1100) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const crypto::ByteView rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: announcements(rest); break;
        case 1: short_ids(rest); break;
        case 2: reply(rest); break;
        default: (void)gossip::split_addresses(rest); break;
    }
    return 0;
}
