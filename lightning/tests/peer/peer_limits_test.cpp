// Inbound peers over loopback against a node whose limit of connected peers is small: the limit
// holds for strangers, and a peer with a channel and the node's own dials still get through.
#include "bitcoin/network.hpp"
#include "eventually.hpp"
#include "peer/peer_service.hpp"
#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ln;
using namespace std::chrono_literals;

peer::PeerConfig quick_config() {
    peer::PeerConfig config;
    config.node_key = crypto::PrivateKey::generate();
    config.network = Network::Regtest;
    config.handshake_timeout = 1s;
    config.connect_timeout = 2s;
    // Long enough that the strangers, who never answer pings, are not dropped for that.
    config.ping_interval = 60s;
    return config;
}

bool connected_to(peer::PeerService& service, const crypto::PublicKey& key) {
    for (const auto& p : service.list_peers())
        if (p.node_id == key && p.is_connected) return true;
    return false;
}

const wire::Init INIT{.globalfeatures = {}, .features = wire::our_init_features().to_bytes(), .tlvs = {}};

TEST(PeerLimits, StrangersPastTheLimitAreRefusedWhileChannelPeersAndOurDialsGetIn) {
    const auto channel_peer = crypto::PrivateKey::generate();
    auto config = quick_config();
    config.max_connected_peers = 3;
    config.is_channel_peer = [id = channel_peer.public_key()](const crypto::PublicKey& key) {
        return key == id;
    };
    peer::PeerService node(config, nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    const auto endpoint = node.local_endpoints().at(0);

    std::vector<std::unique_ptr<test::RawPeer>> strangers;
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(std::make_unique<test::RawPeer>(endpoint));
        ASSERT_TRUE(
            strangers.back()->connect_with_init(crypto::PrivateKey::generate(), node.node_id(), INIT));
    }
    ASSERT_TRUE(test::eventually([&] { return node.list_peers().size() == 3; }, 10s));

    // Past the limit a stranger is closed as soon as its handshake names it: no init.
    for (int i = 0; i < 5; ++i) {
        test::RawPeer late(endpoint);
        EXPECT_FALSE(late.connect_with_init(crypto::PrivateKey::generate(), node.node_id(), INIT));
    }
    EXPECT_EQ(node.list_peers().size(), 3u);

    // One that leaves makes room for the next.
    strangers.front()->close();
    ASSERT_TRUE(test::eventually([&] { return node.list_peers().size() == 2; }, 10s));
    test::RawPeer next(endpoint);
    EXPECT_TRUE(next.connect_with_init(crypto::PrivateKey::generate(), node.node_id(), INIT));
    ASSERT_TRUE(test::eventually([&] { return node.list_peers().size() == 3; }, 10s));

    // A peer with a channel gets in past the limit, and so does a connection we open.
    test::RawPeer with_channel(endpoint);
    EXPECT_TRUE(with_channel.connect_with_init(channel_peer, node.node_id(), INIT));
    EXPECT_TRUE(test::eventually([&] { return connected_to(node, channel_peer.public_key()); }, 10s));
    peer::PeerService dialled(quick_config(), nullptr);
    ASSERT_TRUE(dialled.start({"127.0.0.1:0"}));
    const auto there = dialled.local_endpoints().at(0);
    EXPECT_TRUE(node.connect(dialled.node_id(), {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", there.port()}));
    EXPECT_EQ(node.list_peers().size(), 5u);
}

}  // namespace
