// Any bytes as a Rapid Gossip Sync snapshot: a snapshot or an error, never a crash. A snapshot
// that reads names only nodes it has and keeps its short channel ids in order. Applied to a
// graph, it leaves every channel between two of the graph's nodes, listed under both, and
// applying it a second time changes nothing.
#include "bitcoin/network.hpp"
#include "gossip/network_graph.hpp"
#include "gossip/rgs_snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The mainnet chain hash, so inputs built from the mainnet seeds get past the header.
    static const auto chain = ln::bitcoin::genesis_hash(ln::Network::Mainnet);
    auto snapshot = ln::gossip::parse_rgs_snapshot(std::span<const std::uint8_t>(data, size), chain);
    if (!snapshot) return 0;
    std::uint64_t previous = 0;
    for (const auto& channel : snapshot->channels) {
        if (channel.node_1 >= snapshot->nodes.size() || channel.node_2 >= snapshot->nodes.size()) __builtin_trap();
        if (channel.short_channel_id < previous) __builtin_trap();
        previous = channel.short_channel_id;
    }
    if (snapshot->trailing_bytes > size) __builtin_trap();

    ln::gossip::NetworkGraph graph;
    if (!graph.apply(*snapshot)) return 0;
    std::size_t listed = 0;
    for (ln::gossip::NodeIndex n = 0; n < graph.nodes().size(); ++n) {
        if (graph.channels_of(n).empty()) __builtin_trap();
        listed += graph.channels_of(n).size();
    }
    if (listed != 2 * graph.channels().size()) __builtin_trap();
    const auto once = graph;
    if (!graph.apply(*snapshot) || !(graph == once)) __builtin_trap();
    return 0;
}
