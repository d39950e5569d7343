// The real mainnet Rapid Gossip Sync snapshot of the test data, read once per test program.
#pragma once

#include "bitcoin/network.hpp"
#include "gossip/network_graph.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ln::test {

inline const std::vector<std::uint8_t>& mainnet_snapshot_bytes() {
    static const std::vector<std::uint8_t> data = [] {
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/rgs/snapshot-next-1697749200-requested-0.bin",
                         std::ios::binary);
        return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), {}};
    }();
    return data;
}

//! The snapshot applied to an empty graph (empty if the file is missing or unreadable).
inline const gossip::NetworkGraph& mainnet_graph() {
    static const gossip::NetworkGraph graph = [] {
        gossip::NetworkGraph built;
        auto snapshot =
            gossip::parse_rgs_snapshot(mainnet_snapshot_bytes(), bitcoin::genesis_hash(Network::Mainnet));
        if (snapshot) (void)built.apply(*snapshot);
        return built;
    }();
    return graph;
}

}  // namespace ln::test
