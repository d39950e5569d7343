/*
 * Turns the graph into one byte blob and back. encode_graph writes a version byte, the counted
 * nodes, then the counted channels with the policies they hold; decode_graph reads the same fields
 * in the same order, so both sides must change together, with a new FORMAT_VERSION, or stored
 * blobs would be misread. Channels name their nodes by place in the node list, so the order of
 * that list is part of the data. The decoder checks the shape of the bytes and leaves the graph's
 * own rules to NetworkGraph::from_parts, which also rebuilds the lookup tables that the blob
 * leaves out.
 */
#include "gossip/graph_codec.hpp"

#include "wire/codec.hpp"

#include <algorithm>
#include <string>

namespace ln::gossip {
namespace {

constexpr std::uint8_t FORMAT_VERSION = 1;
// The smallest encodings, to bound what an untrusted count may reserve.
constexpr std::size_t MIN_NODE = 33 + 2 + 1;
// 31 bytes: the fixed fields, the length of an empty feature vector and the directions byte, with
// no policy after it.
constexpr std::size_t MIN_CHANNEL = 8 + 4 + 4 + 4 + 8 + 2 + 1;

void write_policy(wire::Writer& out, const DirectionPolicy& policy) {
    out.u64(policy.htlc_minimum_msat);
    out.u64(policy.htlc_maximum_msat);
    out.u32(policy.fee_base_msat);
    out.u32(policy.fee_proportional_millionths);
    out.u32(policy.last_update);
    out.u16(policy.cltv_expiry_delta);
    out.u8(policy.disabled ? 1 : 0);
}

bool read_policy(wire::Reader& in, DirectionPolicy& policy) {
    std::uint8_t disabled = 0;
    if (!(in.u64(policy.htlc_minimum_msat) && in.u64(policy.htlc_maximum_msat) &&
          in.u32(policy.fee_base_msat) && in.u32(policy.fee_proportional_millionths) &&
          in.u32(policy.last_update) && in.u16(policy.cltv_expiry_delta) && in.u8(disabled)))
        return false;
    // The writer puts only 0 or 1 here, so another value means damaged bytes.
    if (disabled > 1) return false;
    policy.disabled = disabled == 1;
    return true;
}

bool read_vector(wire::Reader& in, std::vector<std::uint8_t>& out) {
    std::uint16_t length = 0;
    return in.u16(length) && in.bytes(out, length);
}

bool read_node(wire::Reader& in, GraphNode& node) {
    std::uint8_t count = 0;
    if (!in.array(node.id) || !read_vector(in, node.features) || !in.u8(count)) return false;
    // The count is a single byte, so at most 255 empty vectors are made before the addresses are
    // read.
    node.addresses.resize(count);
    for (auto& address : node.addresses) {
        std::uint8_t length = 0;
        if (!in.u8(length) || !in.bytes(address, length)) return false;
    }
    return true;
}

bool read_channel(wire::Reader& in, GraphChannel& channel) {
    std::uint8_t directions = 0;
    if (!(in.u64(channel.short_channel_id) && in.u32(channel.node_1) && in.u32(channel.node_2) &&
          in.u32(channel.announced_at) && in.u64(channel.capacity_sat) && read_vector(in, channel.features) &&
          in.u8(directions)))
        return false;
    // Bit 0 stands for policies[0] and bit 1 for policies[1]: a value of 2 means that only the
    // second direction's policy follows. The writer sets no higher bit.
    if (directions > 3) return false;
    for (std::size_t d = 0; d < 2; ++d) {
        if (!(directions & (1u << d))) continue;
        channel.policies[d].emplace();
        if (!read_policy(in, *channel.policies[d])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> encode_graph(const NetworkGraph& graph) {
    wire::Writer out;
    out.u8(FORMAT_VERSION);
    out.u32(static_cast<std::uint32_t>(graph.nodes().size()));
    for (const auto& node : graph.nodes()) {
        out.bytes(node.id);
        out.u16(static_cast<std::uint16_t>(node.features.size()));
        out.bytes(node.features);
        out.u8(static_cast<std::uint8_t>(node.addresses.size()));
        for (const auto& address : node.addresses) {
            out.u8(static_cast<std::uint8_t>(address.size()));
            out.bytes(address);
        }
    }
    out.u32(static_cast<std::uint32_t>(graph.channels().size()));
    for (const auto& channel : graph.channels()) {
        out.u64(channel.short_channel_id);
        out.u32(channel.node_1);
        out.u32(channel.node_2);
        out.u32(channel.announced_at);
        out.u64(channel.capacity_sat);
        out.u16(static_cast<std::uint16_t>(channel.features.size()));
        out.bytes(channel.features);
        out.u8(static_cast<std::uint8_t>((channel.policies[0] ? 1 : 0) | (channel.policies[1] ? 2 : 0)));
        for (const auto& policy : channel.policies)
            if (policy) write_policy(out, *policy);
    }
    return out.take();
}

Result<NetworkGraph> decode_graph(crypto::ByteView blob, std::uint32_t rgs_timestamp) {
    wire::Reader in(blob);
    std::uint8_t version = 0;
    if (!in.u8(version)) return fail("stored network graph: empty");
    if (version != FORMAT_VERSION)
        return fail("stored network graph: unknown format version " + std::to_string(version));

    std::uint32_t node_count = 0;
    if (!in.u32(node_count)) return fail("stored network graph: truncated before the nodes");
    // The count is capped by what the remaining bytes could hold before memory is taken. With 360
    // bytes left and 36 per node at least, a count of 11 makes 10 nodes, and the mismatch below
    // refuses the blob.
    std::vector<GraphNode> nodes(std::min<std::size_t>(node_count, in.remaining() / MIN_NODE));
    if (nodes.size() != node_count) return fail("stored network graph: more nodes than bytes");
    for (auto& node : nodes)
        if (!read_node(in, node)) return fail("stored network graph: a damaged node");

    std::uint32_t channel_count = 0;
    if (!in.u32(channel_count)) return fail("stored network graph: truncated before the channels");
    std::vector<GraphChannel> channels(std::min<std::size_t>(channel_count, in.remaining() / MIN_CHANNEL));
    if (channels.size() != channel_count) return fail("stored network graph: more channels than bytes");
    for (auto& channel : channels)
        if (!read_channel(in, channel)) return fail("stored network graph: a damaged channel");
    if (!in.at_end()) return fail("stored network graph: bytes after the last channel");

    auto graph = NetworkGraph::from_parts(std::move(nodes), std::move(channels), rgs_timestamp);
    // The messages of from_parts begin with "network graph: ", so this prefix gives them the same
    // start as the other errors here.
    if (!graph) return fail("stored " + graph.error().message);
    return graph;
}

}  // namespace ln::gossip
