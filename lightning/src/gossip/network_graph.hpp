// The public channel graph as one compact value: nodes and channels in flat vectors, found by
// binary search (nodes by id, channels by short channel id), each node's channels in one shared
// adjacency array. Rapid Gossip Sync snapshots are applied to a copy that replaces the graph only
// once all of the snapshot went in, so a snapshot that cannot be applied leaves it as it was.
#pragma once

#include "gossip/rgs_snapshot.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ln::gossip {

using NodeId = std::array<std::uint8_t, 33>;

//! Position of a node or a channel inside one graph value (changes when the graph changes).
using NodeIndex = std::uint32_t;
using ChannelIndex = std::uint32_t;

struct GraphNode {
    NodeId id{};
    std::vector<std::uint8_t> features;
    //! BOLT 7 address descriptors, each with its type byte.
    std::vector<std::vector<std::uint8_t>> addresses;
    bool operator==(const GraphNode&) const = default;
};

//! One direction's forwarding policy: what its sending node asks to forward over the channel.
struct DirectionPolicy {
    std::uint64_t htlc_minimum_msat = 0;
    std::uint64_t htlc_maximum_msat = 0;
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    //! Unix time of the channel_update this comes from.
    std::uint32_t last_update = 0;
    std::uint16_t cltv_expiry_delta = 0;
    bool disabled = false;
    bool operator==(const DirectionPolicy&) const = default;
};

struct GraphChannel {
    std::uint64_t short_channel_id = 0;
    //! node_1 < node_2 by their ids; direction 0 is node_1 → node_2.
    NodeIndex node_1 = 0;
    NodeIndex node_2 = 0;
    //! Unix time the announcement was learnt (stands in for an update a direction lacks).
    std::uint32_t announced_at = 0;
    //! 0 when unknown.
    std::uint64_t capacity_sat = 0;
    std::vector<std::uint8_t> features;
    //! Indexed by direction; empty until that side sent an update.
    std::array<std::optional<DirectionPolicy>, 2> policies;
    bool operator==(const GraphChannel&) const = default;
};

//! BOLT 7's staleness limit for channel updates.
constexpr std::uint32_t STALE_AFTER_SECONDS = 1'209'600;
//! Rapid Gossip Sync dates what it sends a week before the snapshot's latest-seen time.
constexpr std::uint32_t RGS_BACKDATE_SECONDS = 604'800;

//! Gossip a peer sent, checked (signatures, chain, funding output) and ready for the graph.
struct GossipChannel {
    std::uint64_t short_channel_id = 0;
    NodeId node_1{};  //!< below node_2
    NodeId node_2{};
    std::uint64_t capacity_sat = 0;
    std::vector<std::uint8_t> features;
    //! Unix time we learnt it.
    std::uint32_t announced_at = 0;
};
struct GossipUpdate {
    std::uint64_t short_channel_id = 0;
    std::uint8_t direction = 0;  //!< 0: from node_1
    DirectionPolicy policy;      //!< last_update is the update's timestamp
};
struct GossipNode {
    NodeId id{};
    std::vector<std::uint8_t> features;
    std::vector<std::vector<std::uint8_t>> addresses;
};
//! What one flush of the gossip taken from peers brings, applied in this order.
struct GossipBatch {
    std::vector<GossipChannel> channels;
    std::vector<GossipNode> nodes;
    std::vector<GossipUpdate> updates;
    bool empty() const { return channels.empty() && nodes.empty() && updates.empty(); }
};

class NetworkGraph {
public:
    //! Applies a whole snapshot (channels, then node data, then updates) or, on failure, nothing.
    //! Updates for channels the graph lacks are skipped, as are incremental updates for a
    //! direction with no policy yet, updates no newer than what the graph holds, and updates
    //! whose htlc maximum exceeds a known capacity. Fails when the snapshot names a node outside
    //! its table, lists a node twice, has a channel whose ends are not in BOLT 7 order, or would
    //! take the graph past a million channels.
    Result<void> apply(const RgsSnapshot& snapshot);

    //! Applies checked gossip: new channels (a channel already held is kept as it is), then
    //! node data for nodes with a channel, then updates newer than the direction's held one
    //! (an update for a channel the graph lacks, or above a known capacity, is skipped).
    //! Returns how many entries changed the graph. Fails, changing nothing, when a channel's
    //! ends are not in order or the graph would pass a million channels.
    Result<std::size_t> apply(const GossipBatch& batch);

    //! The newest update time the graph holds (0 for none): where a gossip peer is asked to
    //! start when it resends what we missed.
    std::uint32_t newest_update() const;

    //! Drops directions whose last update is older than two weeks before `now`, then channels
    //! left with no direction that were announced more than two weeks before `now`, and nodes
    //! left without channels. Returns how many channels went.
    std::size_t prune_stale(std::uint32_t now);
    //! Forgets a channel whose funding output was spent on the chain; false if it was unknown.
    bool remove_closed_channel(std::uint64_t short_channel_id);

    //! The latest-seen time of the last snapshot applied: the time to ask the server from next
    //! (0 before the first).
    std::uint32_t rgs_timestamp() const { return rgs_timestamp_; }

    std::span<const GraphNode> nodes() const { return nodes_; }
    std::span<const GraphChannel> channels() const { return channels_; }
    std::optional<NodeIndex> find_node(const NodeId& id) const;
    std::optional<ChannelIndex> find_channel(std::uint64_t short_channel_id) const;
    //! The channels of a node, by index.
    std::span<const ChannelIndex> channels_of(NodeIndex node) const;

    //! Bytes held by the graph's containers (capacity, heap parts included).
    std::size_t memory_bytes() const;

    //! Builds a graph from parts (for a stored graph): checks that every channel names nodes it
    //! has in BOLT 7 order, that node ids are unique and short channel ids sorted and unique.
    static Result<NetworkGraph> from_parts(std::vector<GraphNode> nodes, std::vector<GraphChannel> channels,
                                           std::uint32_t rgs_timestamp);

    bool operator==(const NetworkGraph& other) const {
        return rgs_timestamp_ == other.rgs_timestamp_ && nodes_ == other.nodes_ &&
               channels_ == other.channels_;
    }

private:
    class Applier;

    //! Drops nodes without channels, then rebuilds the lookup index and the adjacency.
    void reindex();
    bool has_duplicate_node() const;

    std::vector<GraphNode> nodes_;
    //! Node positions sorted by id.
    std::vector<NodeIndex> nodes_by_id_;
    //! Sorted by short channel id.
    std::vector<GraphChannel> channels_;
    //! Node i's channels are adjacency_[adjacency_start_[i] .. adjacency_start_[i + 1]).
    std::vector<std::uint32_t> adjacency_start_;
    std::vector<ChannelIndex> adjacency_;
    std::uint32_t rgs_timestamp_ = 0;
};

}  // namespace ln::gossip
