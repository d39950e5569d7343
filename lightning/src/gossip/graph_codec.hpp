// The network graph's stored form: one versioned blob (nodes, channels, both directions'
// policies) written by this build and read back by a reader that refuses anything damaged.
#pragma once

#include "crypto/hash.hpp"
#include "gossip/network_graph.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <vector>

namespace ln::gossip {

//! The graph's nodes and channels (its RGS timestamp is stored beside the blob, not in it).
std::vector<std::uint8_t> encode_graph(const NetworkGraph& graph);

//! Reads a blob of encode_graph back, with the RGS timestamp stored beside it. Fails with
//! "stored network graph: …" on an unknown version, a short or overlong blob, or a graph that
//! breaks its own rules (a channel naming a missing node, channels out of order, a node twice).
Result<NetworkGraph> decode_graph(crypto::ByteView blob, std::uint32_t rgs_timestamp);

}  // namespace ln::gossip
