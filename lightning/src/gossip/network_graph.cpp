/*
 * Holds the channel graph and changes it by RGS snapshots, gossip batches and pruning. channels_
 * stays sorted by short channel id, so find_channel can search it directly; nodes are found
 * through nodes_by_id_, and a node's channels through adjacency_. These tables hold positions, so
 * a change that adds or removes channels must end in reindex, which also drops nodes left without
 * a channel and may renumber the rest. An index from find_node or find_channel is therefore good
 * only until the next change. Both apply methods work on a copy and move it over the graph at the
 * end.
 */
#include "gossip/network_graph.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace ln::gossip {
namespace {

// Far above the public network (some 70 000 channels): a server that sends more is not trusted.
constexpr std::size_t MAX_CHANNELS = 1'000'000;

// A timestamp at or below the backdate gives 0, as the unsigned subtraction would otherwise wrap
// to a huge time.
std::uint32_t applied_timestamp(std::uint32_t latest_seen) {
    return latest_seen > RGS_BACKDATE_SECONDS ? latest_seen - RGS_BACKDATE_SECONDS : 0;
}

// The first test keeps a timestamp ahead of now from wrapping into a great age; such an entry
// counts as fresh. An age of exactly STALE_AFTER_SECONDS is not stale yet.
bool older_than_two_weeks(std::uint32_t timestamp, std::uint32_t now) {
    return now > timestamp && now - timestamp > STALE_AFTER_SECONDS;
}

bool by_scid(const GraphChannel& a, const GraphChannel& b) { return a.short_channel_id < b.short_channel_id; }

// Sorted by short channel id, a channel announced twice taken once.
void sort_once_each(std::vector<GraphChannel>& channels) {
    // std::unique compares neighbours only, so equal ids must be brought together first.
    std::sort(channels.begin(), channels.end(), by_scid);
    channels.erase(std::unique(channels.begin(), channels.end(),
                               [](const GraphChannel& a, const GraphChannel& b) {
                                   return a.short_channel_id == b.short_channel_id;
                               }),
                   channels.end());
}

// The policy an update states, or nothing when it cannot be built (incremental, no base).
std::optional<DirectionPolicy> policy_from(const RgsUpdate& update,
                                           const std::optional<DirectionPolicy>& held,
                                           std::uint32_t timestamp) {
    DirectionPolicy policy;
    if (update.incremental) {
        if (!held) return std::nullopt;
        // An incremental update starts from the held policy and replaces the fields its bits name.
        // With only FeeBase set, the base fee changes and the other four values stay as they were.
        policy = *held;
        const auto& p = update.policy;
        if (update.present & CltvExpiryDelta) policy.cltv_expiry_delta = p.cltv_expiry_delta;
        if (update.present & HtlcMinimum) policy.htlc_minimum_msat = p.htlc_minimum_msat;
        if (update.present & FeeBase) policy.fee_base_msat = p.fee_base_msat;
        if (update.present & FeeProportional)
            policy.fee_proportional_millionths = p.fee_proportional_millionths;
        if (update.present & HtlcMaximum) policy.htlc_maximum_msat = p.htlc_maximum_msat;
    } else {
        policy.cltv_expiry_delta = update.policy.cltv_expiry_delta;
        policy.htlc_minimum_msat = update.policy.htlc_minimum_msat;
        policy.fee_base_msat = update.policy.fee_base_msat;
        policy.fee_proportional_millionths = update.policy.fee_proportional_millionths;
        policy.htlc_maximum_msat = update.policy.htlc_maximum_msat;
    }
    // These two come from the update in both cases; no present bit guards them.
    policy.disabled = update.disabled;
    policy.last_update = timestamp;
    return policy;
}

}  // namespace

// Applies one snapshot to a graph value in the order the format asks: channels, node data, updates.
class NetworkGraph::Applier {
public:
    Applier(NetworkGraph& graph, const RgsSnapshot& snapshot)
        : graph_(graph),
          snapshot_(snapshot),
          timestamp_(applied_timestamp(snapshot.latest_seen)),
          node_of_entry_(snapshot.nodes.size()) {}

    Result<void> run() {
        // Looked up before any node is appended, while nodes_by_id_ still matches the graph.
        // Entries the graph does not know stay empty until node_for fills them.
        for (std::size_t i = 0; i < snapshot_.nodes.size(); ++i)
            node_of_entry_[i] = graph_.find_node(snapshot_.nodes[i].node_id);
        auto added = add_channels();
        if (!added) return added;
        // The steps below search by id, so they need the tables rebuilt over the new channels and
        // nodes first.
        graph_.reindex();
        // Two table entries with the same new id, each used by a new channel, become two nodes,
        // since node_for works by entry and not by id.
        if (graph_.has_duplicate_node()) return fail("RGS snapshot: a node is listed twice in its table");
        apply_node_data();
        apply_updates();
        // The snapshot's own time is kept here, while channels and policies carry the backdated
        // timestamp_.
        graph_.rgs_timestamp_ = snapshot_.latest_seen;
        return {};
    }

private:
    Result<void> add_channels() {
        auto& held = graph_.channels_;
        std::vector<GraphChannel> added;
        added.reserve(std::min(snapshot_.channels.size(), MAX_CHANNELS));
        for (const auto& announced : snapshot_.channels) {
            // Must come before the next test, which uses both numbers to index the table.
            if (announced.node_1 >= snapshot_.nodes.size() || announced.node_2 >= snapshot_.nodes.size())
                return fail("RGS snapshot: channel " + std::to_string(announced.short_channel_id) +
                            " names a node outside the snapshot's table");
            // The strict comparison also refuses a channel whose two ends are the same node.
            if (!(snapshot_.nodes[announced.node_1].node_id < snapshot_.nodes[announced.node_2].node_id))
                return fail("RGS snapshot: channel " + std::to_string(announced.short_channel_id) +
                            " has its nodes out of order");
            // A known channel keeps its features and announced_at; only a capacity of 0, which
            // stands for unknown, is filled in. New channels wait in a separate vector, so held
            // stays sorted and searchable during the loop.
            if (const auto known = graph_.find_channel(announced.short_channel_id)) {
                auto& channel = held[*known];
                if (channel.capacity_sat == 0 && announced.capacity_sat)
                    channel.capacity_sat = *announced.capacity_sat;
                continue;
            }
            // Repeats within the snapshot still count here, as they are removed only after the
            // loop.
            if (held.size() + added.size() >= MAX_CHANNELS)
                return fail("RGS snapshot: more than " + std::to_string(MAX_CHANNELS) + " channels");
            GraphChannel channel;
            channel.short_channel_id = announced.short_channel_id;
            channel.node_1 = node_for(announced.node_1);
            channel.node_2 = node_for(announced.node_2);
            channel.announced_at = timestamp_;
            channel.capacity_sat = announced.capacity_sat.value_or(0);
            channel.features = announced.features;
            added.push_back(std::move(channel));
        }
        // Snapshots list channels in order, so this sort has little to do. A channel announced
        // twice in one snapshot is taken once.
        sort_once_each(added);
        // Both lists are sorted and share no id, so one linear merge keeps the strict order that
        // find_channel relies on.
        std::vector<GraphChannel> merged;
        merged.reserve(held.size() + added.size());
        std::merge(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()),
                   std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
                   std::back_inserter(merged), by_scid);
        held = std::move(merged);
        return {};
    }

    // Gives the graph's index for a table entry, appending the node on first use. The reference
    // writes the index back into node_of_entry_, so later channels of the same entry reuse it.
    // Appending leaves earlier indices unchanged.
    NodeIndex node_for(std::uint32_t entry) {
        auto& index = node_of_entry_[entry];
        if (!index) {
            index = static_cast<NodeIndex>(graph_.nodes_.size());
            graph_.nodes_.push_back(GraphNode{snapshot_.nodes[entry].node_id, {}, {}});
        }
        return *index;
    }

    // As a node_announcement would, and only for nodes with a channel (BOLT 7).
    void apply_node_data() {
        for (const auto& entry : snapshot_.nodes) {
            if (!entry.addresses && !entry.features) continue;
            // Searched again by id because reindex may have renumbered the nodes, which leaves the
            // indices in node_of_entry_ out of date.
            const auto index = graph_.find_node(entry.node_id);
            if (!index) continue;
            auto& node = graph_.nodes_[*index];
            // A part that the snapshot leaves out keeps its held value.
            if (entry.addresses) node.addresses = *entry.addresses;
            if (entry.features) node.features = *entry.features;
        }
    }

    void apply_updates() {
        for (const auto& update : snapshot_.updates) {
            const auto index = graph_.find_channel(update.short_channel_id);
            if (!index) continue;
            auto& channel = graph_.channels_[*index];
            // The mask keeps the index at 0 or 1 whatever else direction carries.
            auto& held = channel.policies[update.direction & 1];
            // An equal time is skipped too, so applying a snapshot again does not rewrite its
            // policies, and a second update for the same direction within it has no effect.
            if (held && held->last_update >= timestamp_) continue;
            auto policy = policy_from(update, held, timestamp_);
            if (!policy) continue;
            // The maximum is in millisatoshi and the capacity in satoshi. With a capacity of 1000,
            // a maximum of 1000999 divides to 1000 and passes, while 1001000 gives 1001 and is
            // skipped. A capacity of 0 turns the check off.
            if (channel.capacity_sat != 0 && policy->htlc_maximum_msat / 1000 > channel.capacity_sat)
                continue;
            held = *policy;
        }
    }

    NetworkGraph& graph_;
    const RgsSnapshot& snapshot_;
    const std::uint32_t timestamp_;
    //! The graph's node for each entry of the snapshot's node table, once it has one.
    std::vector<std::optional<NodeIndex>> node_of_entry_;
};

Result<void> NetworkGraph::apply(const RgsSnapshot& snapshot) {
    // All work is done on this copy, so an error halfway leaves the graph as it was. The price is
    // that both copies are in memory at once.
    NetworkGraph next = *this;
    auto applied = Applier(next, snapshot).run();
    if (!applied) return applied;
    *this = std::move(next);
    return {};
}

Result<std::size_t> NetworkGraph::apply(const GossipBatch& batch) {
    NetworkGraph next = *this;
    std::size_t changes = 0;
    std::vector<GraphChannel> added;
    // Nodes new to the graph, by id, until the reindex gives them their place.
    std::vector<std::pair<NodeId, NodeIndex>> fresh;
    // find_node sees only nodes from the last reindex, so nodes appended by this batch are looked
    // for in fresh. Without that, two new channels of one new node would create it twice. The scan
    // is linear in the number of new nodes.
    auto node_for = [&](const NodeId& id) -> NodeIndex {
        if (auto known = next.find_node(id)) return *known;
        for (const auto& [key, index] : fresh)
            if (key == id) return index;
        const auto index = static_cast<NodeIndex>(next.nodes_.size());
        next.nodes_.push_back(GraphNode{id, {}, {}});
        fresh.emplace_back(id, index);
        return index;
    };
    for (const auto& announced : batch.channels) {
        if (!(announced.node_1 < announced.node_2))
            return fail("gossip: channel " + std::to_string(announced.short_channel_id) + " has its nodes out of order");
        // A repeated announcement changes nothing, not even a capacity of 0, and does not count as
        // a change.
        if (next.find_channel(announced.short_channel_id)) continue;
        if (next.channels_.size() + added.size() >= MAX_CHANNELS)
            return fail("gossip: more than " + std::to_string(MAX_CHANNELS) + " channels");
        GraphChannel channel;
        channel.short_channel_id = announced.short_channel_id;
        channel.node_1 = node_for(announced.node_1);
        channel.node_2 = node_for(announced.node_2);
        channel.announced_at = announced.announced_at;
        channel.capacity_sat = announced.capacity_sat;
        channel.features = announced.features;
        added.push_back(std::move(channel));
    }
    sort_once_each(added);
    // Counted after the repeats are gone, so a channel announced twice in the batch adds one.
    changes += added.size();
    if (!added.empty()) {
        std::vector<GraphChannel> merged;
        merged.reserve(next.channels_.size() + added.size());
        std::merge(std::make_move_iterator(next.channels_.begin()), std::make_move_iterator(next.channels_.end()),
                   std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
                   std::back_inserter(merged), by_scid);
        next.channels_ = std::move(merged);
    }
    // Has to run before the node data and updates, so that they find channels and nodes which
    // arrived in this same batch.
    next.reindex();
    for (const auto& data : batch.nodes) {
        const auto index = next.find_node(data.id);
        if (!index) continue;
        auto& node = next.nodes_[*index];
        // Both parts are replaced, even by empty ones, and the node counts as a change even if the
        // data is the same.
        node.features = data.features;
        node.addresses = data.addresses;
        ++changes;
    }
    for (const auto& update : batch.updates) {
        const auto index = next.find_channel(update.short_channel_id);
        if (!index) continue;
        auto& channel = next.channels_[*index];
        auto& held = channel.policies[update.direction & 1];
        // Only a strictly newer update replaces a policy, so of two acceptable updates in one
        // batch the newer wins in either order.
        if (held && held->last_update >= update.policy.last_update) continue;
        if (channel.capacity_sat != 0 && update.policy.htlc_maximum_msat / 1000 > channel.capacity_sat) continue;
        held = update.policy;
        ++changes;
    }
    *this = std::move(next);
    return changes;
}

// Gives 0 when no channel holds a policy.
std::uint32_t NetworkGraph::newest_update() const {
    std::uint32_t newest = 0;
    for (const auto& channel : channels_)
        for (const auto& policy : channel.policies)
            if (policy) newest = std::max(newest, policy->last_update);
    return newest;
}

std::size_t NetworkGraph::prune_stale(std::uint32_t now) {
    const std::size_t before = channels_.size();
    // Stale directions are cleared first, because the removal below asks whether a channel has a
    // policy left. A channel with one fresh direction stays and loses just the other.
    for (auto& channel : channels_) {
        for (auto& policy : channel.policies)
            if (policy && older_than_two_weeks(policy->last_update, now)) policy.reset();
    }
    std::erase_if(channels_, [now](const GraphChannel& channel) {
        // A channel without policies stays until its announcement is stale as well, which leaves a
        // new channel time to receive its first update.
        return !channel.policies[0] && !channel.policies[1] &&
               older_than_two_weeks(channel.announced_at, now);
    });
    reindex();
    // Counts removed channels only; cleared policies do not show in the result.
    return before - channels_.size();
}

bool NetworkGraph::remove_closed_channel(std::uint64_t short_channel_id) {
    const auto index = find_channel(short_channel_id);
    if (!index) return false;
    // The erase keeps the order but moves each later channel down by one, so the positions in
    // adjacency_ must be rebuilt.
    channels_.erase(channels_.begin() + *index);
    reindex();
    return true;
}

// Binary search over nodes_by_id_, which holds node indices sorted by the ids they point to. A
// node appended since the last reindex is not found.
std::optional<NodeIndex> NetworkGraph::find_node(const NodeId& id) const {
    const auto at =
        std::lower_bound(nodes_by_id_.begin(), nodes_by_id_.end(), id,
                         [this](NodeIndex index, const NodeId& key) { return nodes_[index].id < key; });
    if (at == nodes_by_id_.end() || nodes_[*at].id != id) return std::nullopt;
    return *at;
}

std::optional<ChannelIndex> NetworkGraph::find_channel(std::uint64_t short_channel_id) const {
    const auto at =
        std::lower_bound(channels_.begin(), channels_.end(), short_channel_id,
                         [](const GraphChannel& c, std::uint64_t scid) { return c.short_channel_id < scid; });
    if (at == channels_.end() || at->short_channel_id != short_channel_id) return std::nullopt;
    return static_cast<ChannelIndex>(at - channels_.begin());
}

// The list of a node runs from its own start to the start of the next node; the extra last entry
// of adjacency_start_ closes the last node's list. The node must be a current index, as there is
// no range check.
std::span<const ChannelIndex> NetworkGraph::channels_of(NodeIndex node) const {
    return std::span<const ChannelIndex>(adjacency_)
        .subspan(adjacency_start_[node], adjacency_start_[node + 1] - adjacency_start_[node]);
}

// Expects channels_ to be sorted and each channel to name nodes that exist. It counts the channels
// per node, closes the gaps left by unused nodes, then rebuilds the id order and the adjacency
// lists from nothing.
void NetworkGraph::reindex() {
    std::vector<std::uint32_t> degree(nodes_.size(), 0);
    for (const auto& channel : channels_) {
        ++degree[channel.node_1];
        ++degree[channel.node_2];
    }
    // Nodes without channels go (BOLT 7 keeps a node only through its channels).
    std::vector<NodeIndex> renumbered(nodes_.size());
    NodeIndex kept = 0;
    for (NodeIndex i = 0; i < nodes_.size(); ++i) {
        // With degrees 2, 0, 1 the new numbers are 0, 1, 1: node 1 goes and node 2 takes its
        // place. The dropped node's number is not used, since no channel names it.
        renumbered[i] = kept;
        if (degree[i] == 0) continue;
        // Skips moving a node onto itself, which could lose its vectors.
        if (kept != i) {
            nodes_[kept] = std::move(nodes_[i]);
            degree[kept] = degree[i];
        }
        ++kept;
    }
    nodes_.resize(kept);
    degree.resize(kept);
    for (auto& channel : channels_) {
        channel.node_1 = renumbered[channel.node_1];
        channel.node_2 = renumbered[channel.node_2];
    }

    nodes_by_id_.resize(nodes_.size());
    for (NodeIndex i = 0; i < nodes_.size(); ++i) nodes_by_id_[i] = i;
    std::sort(nodes_by_id_.begin(), nodes_by_id_.end(),
              [this](NodeIndex a, NodeIndex b) { return nodes_[a].id < nodes_[b].id; });

    // Running sums of the degrees: 2, 1, 1 gives starts 0, 2, 3, 4. The last is the total, two
    // entries for each channel.
    adjacency_start_.assign(nodes_.size() + 1, 0);
    for (NodeIndex i = 0; i < nodes_.size(); ++i) adjacency_start_[i + 1] = adjacency_start_[i] + degree[i];
    adjacency_.resize(channels_.size() * 2);
    // One write position per node, beginning at its start. Channels are visited in order, so each
    // node's list comes out ascending by short channel id.
    std::vector<std::uint32_t> filled(adjacency_start_.begin(), adjacency_start_.end() - 1);
    for (ChannelIndex c = 0; c < channels_.size(); ++c) {
        adjacency_[filled[channels_[c].node_1]++] = c;
        adjacency_[filled[channels_[c].node_2]++] = c;
    }
}

std::size_t NetworkGraph::memory_bytes() const {
    // Capacities are counted rather than sizes, so room reserved but unused is included; the
    // allocator's own overhead is not.
    std::size_t total = nodes_.capacity() * sizeof(GraphNode) + channels_.capacity() * sizeof(GraphChannel) +
                        nodes_by_id_.capacity() * sizeof(NodeIndex) +
                        adjacency_start_.capacity() * sizeof(std::uint32_t) +
                        adjacency_.capacity() * sizeof(ChannelIndex);
    for (const auto& node : nodes_) {
        total += node.features.capacity() + node.addresses.capacity() * sizeof(std::vector<std::uint8_t>);
        for (const auto& address : node.addresses) total += address.capacity();
    }
    for (const auto& channel : channels_) total += channel.features.capacity();
    return total;
}

Result<NetworkGraph> NetworkGraph::from_parts(std::vector<GraphNode> nodes,
                                              std::vector<GraphChannel> channels,
                                              std::uint32_t rgs_timestamp) {
    if (channels.size() > MAX_CHANNELS) return fail("network graph: too many channels");
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& channel = channels[i];
        // Strictly rising ids rule out both a wrong order and a channel listed twice.
        if (i > 0 && channels[i - 1].short_channel_id >= channel.short_channel_id)
            return fail("network graph: channels out of order at " +
                        std::to_string(channel.short_channel_id));
        if (channel.node_1 >= nodes.size() || channel.node_2 >= nodes.size())
            return fail("network graph: channel " + std::to_string(channel.short_channel_id) +
                        " names no node");
        if (!(nodes[channel.node_1].id < nodes[channel.node_2].id))
            return fail("network graph: channel " + std::to_string(channel.short_channel_id) +
                        " has its nodes out of order");
    }
    NetworkGraph graph;
    graph.nodes_ = std::move(nodes);
    graph.channels_ = std::move(channels);
    graph.rgs_timestamp_ = rgs_timestamp;
    // Nodes that no channel names are dropped here without an error. The duplicate test below
    // needs the id order this builds.
    graph.reindex();
    if (graph.has_duplicate_node()) return fail("network graph: a node is listed twice");
    return graph;
}

// Equal ids are neighbours in nodes_by_id_, so comparing each entry with the one before it is
// enough. The result holds only right after a reindex.
bool NetworkGraph::has_duplicate_node() const {
    for (std::size_t i = 1; i < nodes_by_id_.size(); ++i)
        if (nodes_[nodes_by_id_[i - 1]].id == nodes_[nodes_by_id_[i]].id) return true;
    return false;
}

}  // namespace ln::gossip
