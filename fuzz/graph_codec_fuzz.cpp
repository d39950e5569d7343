// Any bytes as a stored network graph: a graph or an error, never a crash. A graph that reads
// keeps its own rules and writes back to the same bytes.
#include "gossip/graph_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto graph = ln::gossip::decode_graph(input, 0);
    if (!graph) return 0;
    std::size_t listed = 0;
    for (ln::gossip::NodeIndex n = 0; n < graph->nodes().size(); ++n) listed += graph->channels_of(n).size();
    if (listed != 2 * graph->channels().size()) __builtin_trap();
    for (const auto& channel : graph->channels())
        if (!(graph->nodes()[channel.node_1].id < graph->nodes()[channel.node_2].id)) __builtin_trap();
    // Nodes without channels are dropped on reading, so only a graph without them writes back equal.
    auto again = ln::gossip::decode_graph(ln::gossip::encode_graph(*graph), 0);
    if (!again || !(*again == *graph)) __builtin_trap();
    return 0;
}
