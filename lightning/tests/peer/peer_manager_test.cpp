// Two of our peer managers over loopback, and a listener fed broken peers.
#include "bitcoin/network.hpp"
#include "peer/peer_service.hpp"
#include "eventually.hpp"
#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace ln;
using namespace std::chrono_literals;
using peer::PeerAddress;
using peer::PeerService;

peer::PeerConfig fast_config() {
    peer::PeerConfig config;
    config.node_key = crypto::PrivateKey::generate();
    config.network = Network::Regtest;
    config.handshake_timeout = 1s;
    config.connect_timeout = 2s;
    config.ping_interval = 200ms;
    config.reconnect_delay = 50ms;
    config.max_reconnect_delay = 200ms;
    return config;
}

PeerAddress loopback(const asio::ip::tcp::endpoint& endpoint) {
    return {PeerAddress::Kind::Ipv4, "127.0.0.1", endpoint.port()};
}

bool eventually(auto pred) { return test::eventually(pred, 10s); }

bool connected_to(PeerService& service, const crypto::PublicKey& key) {
    for (const auto& p : service.list_peers())
        if (p.node_id == key && p.is_connected) return true;
    return false;
}

TEST(PeerManager, TwoNodesConnectListAndReconnect) {
    test::MemoryPeerStore store_a, store_b;
    auto config_b = fast_config();
    auto config_a = fast_config();
    auto a = std::make_unique<PeerService>(config_a, &store_a);
    auto b = std::make_unique<PeerService>(config_b, &store_b);
    ASSERT_TRUE(a->start({"127.0.0.1:0"}));
    ASSERT_TRUE(b->start({"127.0.0.1:0"}));
    auto b_endpoint = b->local_endpoints().at(0);

    ASSERT_TRUE(a->connect(b->node_id(), loopback(b_endpoint)));
    auto a_peers = a->list_peers();
    ASSERT_EQ(a_peers.size(), 1u);
    EXPECT_EQ(a_peers[0].node_id, b->node_id());
    EXPECT_TRUE(a_peers[0].is_connected);
    EXPECT_TRUE(a_peers[0].is_persisted);
    EXPECT_FALSE(a_peers[0].is_inbound);
    EXPECT_EQ(a_peers[0].address, "127.0.0.1:" + std::to_string(b_endpoint.port()));
    ASSERT_TRUE(eventually([&] { return connected_to(*b, a->node_id()); }));
    EXPECT_TRUE(b->list_peers().at(0).is_inbound);
    EXPECT_FALSE(b->list_peers().at(0).is_persisted);
    EXPECT_EQ(store_a.size(), 1u);
    // Connecting again to a connected peer is not an error.
    EXPECT_TRUE(a->connect(b->node_id(), loopback(b_endpoint)));

    // Keep-alive pings flow both ways for a while without dropping the connection.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(connected_to(*a, b->node_id()));

    // B restarts on the same port: A notices and reconnects on its own.
    b->stop();
    EXPECT_TRUE(eventually([&] { return !connected_to(*a, b->node_id()); }));
    b = std::make_unique<PeerService>(config_b, &store_b);
    ASSERT_TRUE(b->start({"127.0.0.1:" + std::to_string(b_endpoint.port())}));
    EXPECT_TRUE(eventually([&] { return connected_to(*a, b->node_id()); }));

    // A restarts: the remembered peer is reconnected at start.
    a->stop();
    EXPECT_TRUE(a->list_peers().empty());
    a = std::make_unique<PeerService>(config_a, &store_a);
    ASSERT_TRUE(a->start({}));
    EXPECT_TRUE(eventually([&] { return connected_to(*a, b->node_id()); }));

    // Disconnect forgets the peer.
    ASSERT_TRUE(a->disconnect(b->node_id()));
    EXPECT_TRUE(a->list_peers().empty());
    EXPECT_EQ(store_a.size(), 0u);
    EXPECT_TRUE(eventually([&] { return b->list_peers().empty(); }));
    EXPECT_FALSE(a->disconnect(b->node_id()));
}

TEST(PeerManager, ConnectFailuresAreClearErrors) {
    test::MemoryPeerStore store;
    PeerService a(fast_config(), &store);
    PeerService b(fast_config(), nullptr);
    ASSERT_TRUE(a.start({"127.0.0.1:0"}));
    ASSERT_TRUE(b.start({"127.0.0.1:0"}));
    auto b_address = loopback(b.local_endpoints().at(0));

    auto onion = peer::parse_peer_address("duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad.onion:9735").value();
    auto tor = a.connect(b.node_id(), onion);
    ASSERT_FALSE(tor);
    EXPECT_NE(tor.error().message.find("Tor is not supported"), std::string::npos);

    // The node at that address has another key: the handshake fails.
    auto wrong_key = a.connect(crypto::PrivateKey::generate().public_key(), b_address);
    ASSERT_FALSE(wrong_key);
    EXPECT_NE(wrong_key.error().message.find("during the handshake"), std::string::npos) << wrong_key.error().message;

    // Nothing listens on a port we just closed.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto free_port = probe.local_endpoint().port();
    probe.close();
    auto refused = a.connect(b.node_id(), {PeerAddress::Kind::Ipv4, "127.0.0.1", free_port});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot connect to 127.0.0.1:"), std::string::npos);

    EXPECT_TRUE(a.list_peers().empty());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(a.start({}));  // already running
    PeerService c(fast_config(), nullptr);
    EXPECT_FALSE(c.start({"not-an-ip:1"}));
}

TEST(PeerManager, BrokenPeersAreDroppedWhileOthersAreServed) {
    PeerService node(fast_config(), nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    auto endpoint = node.local_endpoints().at(0);

    // Garbage instead of act one.
    test::RawPeer garbage(endpoint);
    garbage.write(std::vector<std::uint8_t>(50, 0xab));
    EXPECT_TRUE(garbage.closed_by_peer());

    // A peer that connects and says nothing is dropped at the handshake time limit.
    test::RawPeer silent(endpoint);
    EXPECT_TRUE(silent.closed_by_peer());

    auto key = crypto::PrivateKey::generate();
    // A complete handshake, then an oversized frame: a header claiming 65535 bytes followed by
    // bytes that cannot authenticate.
    {
        test::RawPeer peer(endpoint);
        ASSERT_TRUE(peer.handshake(key, node.node_id()));
        auto frame = peer.session().encrypt_message(std::vector<std::uint8_t>(65535, 1)).value();
        std::fill(frame.begin() + 18, frame.end(), 0x55);
        peer.write(frame);
        EXPECT_TRUE(peer.closed_by_peer());
    }
    // A first message that is not init.
    {
        test::RawPeer peer(endpoint);
        ASSERT_TRUE(peer.handshake(key, node.node_id()));
        peer.send(wire::Ping{.num_pong_bytes = 1, .ignored = {}});
        EXPECT_TRUE(peer.closed_by_peer());
    }
    // A proper init, a ping that is answered, then an unknown even message.
    {
        test::RawPeer peer(endpoint);
        ASSERT_TRUE(peer.handshake(key, node.node_id()));
        auto their_init = peer.receive();
        ASSERT_TRUE(their_init && std::holds_alternative<wire::Init>(*their_init));
        const auto& init = std::get<wire::Init>(*their_init);
        EXPECT_EQ(init.tlvs.networks->chains.at(0), bitcoin::genesis_hash(Network::Regtest));
        peer.send(wire::Init{.globalfeatures = {}, .features = wire::our_init_features().to_bytes(), .tlvs = {}});
        peer.send(wire::Ping{.num_pong_bytes = 7, .ignored = {}});
        std::optional<wire::Message> reply;
        while ((reply = peer.receive()) && !std::holds_alternative<wire::Pong>(*reply)) {
            if (auto* ping = std::get_if<wire::Ping>(&*reply))
                peer.send(wire::Pong{.ignored = std::vector<std::uint8_t>(ping->num_pong_bytes)});
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(std::get<wire::Pong>(*reply).ignored.size(), 7u);
        ASSERT_TRUE(eventually([&] { return node.list_peers().size() == 1; }));
        peer.send(wire::UnknownMessage{.type = 0x8000, .payload = {}});
        EXPECT_TRUE(peer.closed_by_peer());
        EXPECT_TRUE(eventually([&] { return node.list_peers().empty(); }));
    }
    // A peer that requires a feature we do not know.
    {
        test::RawPeer peer(endpoint);
        ASSERT_TRUE(peer.handshake(key, node.node_id()));
        wire::FeatureBits odd_demand;
        odd_demand.set(200);
        peer.send(wire::Init{.globalfeatures = {}, .features = odd_demand.to_bytes(), .tlvs = {}});
        EXPECT_TRUE(peer.closed_by_peer());
    }
    // A peer that stops answering pings is dropped.
    {
        test::RawPeer peer(endpoint);
        ASSERT_TRUE(peer.handshake(key, node.node_id()));
        peer.send(wire::Init{.globalfeatures = {}, .features = {}, .tlvs = {}});
        EXPECT_TRUE(peer.closed_by_peer());
    }
    // A peer that asks for large pongs and never reads them gets no more than the pong budget
    // (4 MiB of the 19.6 MiB it asks for), so our send queue stays bounded, and is dropped: by
    // the send-stall limit when what we queued outgrows the socket buffers, by the ping time
    // limit when the buffers took it all. Which one fires depends on the machine's buffers.
    {
        auto lines = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        auto config = fast_config();
        config.ping_interval = 2s;
        config.send_stall_timeout = 500ms;
        config.log = [lines, mutex](std::string_view line) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        };
        PeerService patient(config, nullptr);
        ASSERT_TRUE(patient.start({"127.0.0.1:0"}));
        test::RawPeer peer(patient.local_endpoints().at(0));
        ASSERT_TRUE(peer.handshake(key, patient.node_id()));
        peer.send(wire::Init{.globalfeatures = {}, .features = {}, .tlvs = {}});
        for (int i = 0; i < 300; ++i) peer.send(wire::Ping{.num_pong_bytes = 65531, .ignored = {}});
        EXPECT_TRUE(peer.closed_by_peer());
        const auto logged = [&](std::string_view text) {
            std::lock_guard lock(*mutex);
            return std::ranges::any_of(*lines, [&](const auto& l) { return l.find(text) != l.npos; });
        };
        EXPECT_TRUE(eventually([&] { return logged("asks for pongs faster than we answer them"); }));
        EXPECT_TRUE(eventually([&] { return logged("not reading") || logged("did not answer ping"); }));
    }
    // After all that, a well-behaved node still connects.
    PeerService other(fast_config(), nullptr);
    ASSERT_TRUE(other.start({}));
    EXPECT_TRUE(other.connect(node.node_id(), loopback(endpoint)));
}

}  // namespace
