// The network graph's stored form: the mainnet graph and a small one with every optional part
// read back equal; every truncation, a wrong version, extra bytes and graphs that break their own
// rules refused.
#include "gossip/graph_codec.hpp"

#include "mainnet_fixture.hpp"

#include <gtest/gtest.h>

namespace ln::gossip {
namespace {

NodeId node(std::uint8_t n) {
    NodeId id{};
    id[0] = 0x03;
    id[32] = n;
    return id;
}

// Two channels between three nodes, with features, addresses, a capacity and a one-way channel.
NetworkGraph small_graph() {
    std::vector<GraphNode> nodes{{node(1), {0x02, 0x00}, {{1, 203, 0, 113, 5, 0x26, 0x07}}},
                                 {node(2), {}, {}},
                                 {node(3), {}, {{4}, {5, 1, 'a', 0x26, 0x07}}}};
    GraphChannel first{100, 0, 1, 1'000'000, 500'000, {0x01}, {}};
    first.policies[0] = DirectionPolicy{1000, 400'000'000, 1, 100, 1'000'500, 144, false};
    first.policies[1] = DirectionPolicy{0, 450'000'000, 0, 1, 1'000'600, 40, true};
    GraphChannel second{200, 1, 2, 1'000'000, 0, {}, {}};
    second.policies[1] = DirectionPolicy{1, 2, 3, 4, 5, 6, false};
    return NetworkGraph::from_parts(std::move(nodes), {first, second}, 1'700'000'000).value();
}

TEST(GraphCodec, ReadsBackWhatItWrote) {
    const auto small = small_graph();
    for (const auto* graph : {&test::mainnet_graph(), &small}) {
        const auto blob = encode_graph(*graph);
        auto read = decode_graph(blob, graph->rgs_timestamp());
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, *graph);
        EXPECT_EQ(read->channels_of(0).size(), graph->channels_of(0).size());
    }
}

TEST(GraphCodec, RefusesDamagedBlobs) {
    const auto blob = encode_graph(small_graph());
    for (std::size_t length = 0; length < blob.size(); ++length)
        EXPECT_FALSE(decode_graph(crypto::ByteView(blob).first(length), 0)) << "cut at " << length;

    auto longer = blob;
    longer.push_back(0);
    EXPECT_NE(decode_graph(longer, 0).error().message.find("bytes after"), std::string::npos);

    auto version = blob;
    version[0] = 2;
    EXPECT_NE(decode_graph(version, 0).error().message.find("version 2"), std::string::npos);

    // The first channel starts after the version, the node count, the three nodes (id, features,
    // addresses) and the channel count.
    const std::size_t channel = 1 + 4 + (33 + 2 + 2 + 1 + 8) + (33 + 2 + 1) + (33 + 2 + 1 + 2 + 6) + 4;
    auto no_such_node = blob;
    no_such_node[channel + 8 + 3] = 9;  // node_1 = 9 of 3
    EXPECT_NE(decode_graph(no_such_node, 0).error().message.find("names no node"), std::string::npos);
    auto swapped = blob;
    swapped[channel + 8 + 3] = 1;  // node_1 = node_2
    EXPECT_NE(decode_graph(swapped, 0).error().message.find("out of order"), std::string::npos);
    auto disabled_flag = blob;
    disabled_flag[channel + 32 + 30] = 2;  // direction 0's "disabled" must be 0 or 1
    EXPECT_FALSE(decode_graph(disabled_flag, 0));
}

}  // namespace
}  // namespace ln::gossip
