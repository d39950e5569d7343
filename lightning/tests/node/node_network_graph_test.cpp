// Node::network_graph and find_route through the public API: the graph comes from the settings'
// RGS server once the node starts, is kept in the store and is there again after a restart
// without a server; a route is not planned before the chain tip is known.
#include "../chain/canned_http_server.hpp"
#include "../gossip/mainnet_fixture.hpp"
#include "../store/temp_folder.hpp"
#include "lightning/node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ln {
namespace {

// The mainnet fixture restamped as fresh (latest-seen on the last 3-hour boundary), so that the
// node's clock does not find it stale.
std::string fresh_snapshot(std::uint32_t& latest_seen) {
    auto data = test::mainnet_snapshot_bytes();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    latest_seen = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() /
                                             10800 * 10800);
    for (int i = 0; i < 4; ++i) data[36 + i] = static_cast<std::uint8_t>(latest_seen >> (24 - 8 * i));
    return std::string(data.begin(), data.end());
}

std::unique_ptr<Node> build_node(const std::filesystem::path& dir, std::optional<std::string> rgs_url) {
    Builder builder;
    // Nothing listens on port 9 of loopback: the chain tip stays unknown.
    builder.set_network(Network::Mainnet)
        .set_storage_dir(dir)
        .set_entropy_bip39_mnemonic(SecureString(std::string_view(
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about")))
        .set_chain_source_esplora("http://127.0.0.1:9");
    if (rgs_url) builder.set_gossip_source_rgs(*rgs_url);
    return builder.build().value();
}

TEST(NodeNetworkGraph, ComesFromTheRgsServerAndStaysInTheStore) {
    std::uint32_t latest_seen = 0;
    const std::string snapshot = fresh_snapshot(latest_seen);
    test::CannedHttpServer server([&](const std::string& line, const std::string&) {
        if (line == "GET /snapshot/0 HTTP/1.1") return test::CannedAnswer{200, snapshot};
        return test::CannedAnswer{404, ""};
    });
    test::TempFolder dir;
    {
        auto node = build_node(dir.path(), server.url() + "/snapshot/0");
        EXPECT_EQ(node->network_graph().value().channel_count, 0u);
        ASSERT_TRUE(node->start());
        for (int i = 0; i < 500 && node->network_graph().value().channel_count == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto graph = node->network_graph().value();
        EXPECT_EQ(graph.node_count, 15'117u);
        EXPECT_EQ(graph.channel_count, 69'455u);
        EXPECT_EQ(graph.last_sync, latest_seen);

        const auto payee = crypto::PublicKey::parse(test::mainnet_graph().nodes()[0].id).value();
        EXPECT_EQ(node->find_route(payee, 1000).error().message, "the chain tip is not known yet");
    }
    auto again = build_node(dir.path(), std::nullopt);
    const auto graph = again->network_graph().value();
    EXPECT_EQ(graph.channel_count, 69'455u);
    EXPECT_EQ(graph.last_sync, latest_seen);
}

}  // namespace
}  // namespace ln
