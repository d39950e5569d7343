// Our peer layer against scripted peers (raw BOLT 8 sockets driven by the test): handlers
// registered per type, lifecycle events, warnings before refusals, errors in place of `init`,
// back-off after refusals, simultaneous connects, send bursts, pong limits and handshake caps.
#include "bitcoin/network.hpp"
#include "event_log.hpp"
#include "eventually.hpp"
#include "peer/peer_service.hpp"
#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace ln;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

peer::PeerConfig fast_config() {
    peer::PeerConfig config;
    config.node_key = crypto::PrivateKey::generate();
    config.network = Network::Regtest;
    config.handshake_timeout = 2s;
    config.connect_timeout = 2s;
    config.ping_interval = 1s;
    config.reconnect_delay = 50ms;
    config.max_reconnect_delay = 5s;
    config.flush_timeout = 1s;
    return config;
}

peer::PeerAddress loopback(std::uint16_t port) { return {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", port}; }

wire::Init plain_init() {
    wire::Init init;
    init.features = wire::our_init_features().to_bytes();
    return init;
}

Bytes message_bytes(std::uint16_t type, const Bytes& payload) {
    Bytes out;
    out.reserve(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
    for (auto b : payload) out.push_back(b);
    return out;
}

std::string text(const Bytes& data) { return {data.begin(), data.end()}; }

//! A loop of its own, standing in for the node's wallet and channel loop.
struct ChannelLoop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~ChannelLoop() {
        guard.reset();
        thread.join();
    }
};

TEST(ScriptedPeer, ChannelHandlersReceiveTheirMessagesAndCanAnswer) {
    // The loop and the log outlive the service, which reports its last disconnects to them.
    ChannelLoop channels;
    test::EventLog log;
    std::vector<std::string> errors;
    std::atomic<bool> off_the_peer_loop{true};
    peer::PeerService node(fast_config(), nullptr);
    auto record = [&](const peer::PeerMessage& m) {
        // Handlers given the channel loop's executor run on it, never on the peer loop.
        if (!channels.io.get_executor().running_in_this_thread()) off_the_peer_loop = false;
        log.record(m);
    };
    log.watch(node.router(), channels.io.get_executor());
    node.router().on(32, record, channels.io.get_executor());   // open_channel
    node.router().on(258, record, channels.io.get_executor());  // channel_update
    node.router().on<wire::ErrorMessage>(
        [&](const peer::PeerMessage& m, const wire::ErrorMessage& e) {
            errors.push_back(text(e.data));
            record(m);
        },
        channels.io.get_executor());
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));

    test::RawPeer peer(node.local_endpoints().at(0));
    auto key = crypto::PrivateKey::generate();
    auto init = plain_init();
    wire::FeatureBits features = wire::our_init_features();
    features.set(7);    // gossip_queries, optional on both sides
    features.set(201);  // unknown and odd: ignored
    init.features = features.to_bytes();
    init.tlvs.remote_addr = wire::InitTlvs::RemoteAddr{{1, 8, 8, 8, 8, 0x26, 0x07}};
    auto ours = peer.connect_with_init(key, node.node_id(), init);
    ASSERT_TRUE(ours);
    EXPECT_FALSE(ours->tlvs.remote_addr);  // we see the peer on loopback: nothing worth telling it
    EXPECT_EQ(ours->tlvs.networks->chains.at(0), bitcoin::genesis_hash(Network::Regtest));

    ASSERT_TRUE(log.wait([](auto& l) { return l.connected().size() == 1; }));
    const auto connected = log.connected()[0];
    EXPECT_EQ(connected.node_id, key.public_key());
    EXPECT_TRUE(connected.inbound);
    EXPECT_TRUE(connected.their_features.test(201));
    EXPECT_FALSE(connected.negotiated.test(201));
    EXPECT_TRUE(connected.negotiated.offers(wire::Feature::GossipQueries));
    EXPECT_TRUE(connected.negotiated.requires_feature(wire::Feature::StaticRemoteKey));
    ASSERT_TRUE(connected.our_address_seen_by_peer);
    EXPECT_EQ(connected.our_address_seen_by_peer->to_string(), "8.8.8.8:9735");

    // Even types with a handler keep the link; the raw bytes include what follows the known
    // fields; an error with an all-zero channel id reaches its handler as well.
    const Bytes open_channel = message_bytes(32, Bytes(300, 0x11));
    const Bytes channel_update = message_bytes(258, Bytes(140, 0x22));
    wire::ErrorMessage error;
    error.data = {'a', 'l', 'l', ' ', 'c', 'h', 'a', 'n', 'n', 'e', 'l', 's'};
    peer.send_raw(open_channel);
    peer.send_raw(channel_update);
    peer.send(error);
    ASSERT_TRUE(log.wait([](auto& l) { return l.messages().size() == 3; }));
    auto messages = log.messages();
    EXPECT_EQ(messages[0].bytes, open_channel);
    EXPECT_EQ(messages[1].bytes, channel_update);
    EXPECT_EQ(messages[2].type, 17);
    EXPECT_EQ(errors, std::vector<std::string>{"all channels"});
    for (const auto& m : messages) EXPECT_EQ(m.connection, connected.connection);
    EXPECT_TRUE(off_the_peer_loop);

    // The channel loop answers through the directory, tied to the connection it heard from.
    const Bytes accept_channel = message_bytes(33, Bytes(270, 0x33));
    std::promise<peer::SendResult> sent;
    asio::post(channels.io, [&] {
        sent.set_value(node.directory().send(key.public_key(), accept_channel, connected.connection));
    });
    EXPECT_EQ(sent.get_future().get(), peer::SendResult::Queued);
    std::optional<Bytes> reply;
    while ((reply = peer.receive_raw()) && (*reply)[1] == wire::Ping::TYPE) {
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, accept_channel);
    ASSERT_TRUE(node.directory().find(key.public_key()));
    EXPECT_EQ(node.directory().find(key.public_key())->negotiated, connected.negotiated);

    // Unknown odd types are dropped without harm; the peer hangs up and the event says so.
    peer.send_raw(message_bytes(513, {1, 2, 3}));
    peer.send(wire::Ping{.num_pong_bytes = 4, .ignored = {}});
    auto pong = peer.receive_until<wire::Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->ignored.size(), 4u);
    peer.close();
    ASSERT_TRUE(log.wait([](auto& l) { return l.disconnected().size() == 1; }));
    EXPECT_EQ(log.disconnected()[0].connection, connected.connection);
    EXPECT_FALSE(log.disconnected()[0].replaced);
    EXPECT_NE(log.disconnected()[0].reason.find("after sending error: all channels"), std::string::npos)
        << log.disconnected()[0].reason;
    EXPECT_FALSE(node.directory().find(key.public_key()));
    EXPECT_EQ(node.directory().send(key.public_key(), accept_channel), peer::SendResult::NotConnected);
}

TEST(ScriptedPeer, AnErrorSentBeforeAClosingReachesThePeerFirst) {
    test::EventLog log;
    peer::PeerService node(fast_config(), nullptr);
    log.watch(node.router());
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    test::RawPeer peer(node.local_endpoints().at(0));
    auto key = crypto::PrivateKey::generate();
    ASSERT_TRUE(peer.connect_with_init(key, node.node_id(), plain_init()));
    ASSERT_TRUE(log.wait([](auto& l) { return l.connected().size() == 1; }));

    // What the channel code does to fail every channel with a peer and hang up.
    wire::ErrorMessage error;
    error.data = {'b', 'y', 'e'};
    // A large message queued first: the close must wait for all of it.
    EXPECT_EQ(node.directory().send(key.public_key(), message_bytes(32769, Bytes(60000, 1))),
              peer::SendResult::Queued);
    EXPECT_EQ(node.directory().send(key.public_key(), error.encode().value()), peer::SendResult::Queued);
    EXPECT_EQ(node.directory().close(key.public_key(), std::nullopt, "failed all channels"),
              peer::SendResult::Queued);
    auto received = peer.receive_until<wire::ErrorMessage>();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->data, error.data);
    EXPECT_TRUE(peer.closed_by_peer());
    ASSERT_TRUE(log.wait([](auto& l) { return l.disconnected().size() == 1; }));
    EXPECT_EQ(log.disconnected()[0].reason, "failed all channels");
}

TEST(ScriptedPeer, RefusalsAreExplainedInAWarningBeforeTheClose) {
    peer::PeerService node(fast_config(), nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    struct Case {
        const char* what;
        wire::Init init;
        std::optional<Bytes> then;
        std::string warning;
    };
    auto requires_200 = plain_init();
    wire::FeatureBits f = wire::our_init_features();
    f.set(200);
    requires_200.features = f.to_bytes();
    auto mainnet = plain_init();
    mainnet.tlvs.networks = wire::InitTlvs::Networks{{bitcoin::genesis_hash(Network::Mainnet)}};
    const Case cases[] = {
        {"unknown even type", plain_init(), message_bytes(32, {}), "unknown message type 32"},
        {"required feature we lack", requires_200, std::nullopt, "peer requires feature bit 200"},
        {"another chain", mainnet, std::nullopt, "peer is not on regtest"},
        {"a ping that does not decode", plain_init(), message_bytes(18, {0}), "invalid ping"},
        {"init twice", plain_init(), plain_init().encode().value(), "init sent twice"},
    };
    for (const auto& c : cases) {
        test::RawPeer peer(node.local_endpoints().at(0));
        ASSERT_TRUE(peer.connect_with_init(crypto::PrivateKey::generate(), node.node_id(), c.init)) << c.what;
        if (c.then) peer.send_raw(*c.then);
        auto warning = peer.receive_until<wire::WarningMessage>();
        ASSERT_TRUE(warning) << c.what;
        EXPECT_EQ(warning->channel_id, wire::Bytes32{}) << c.what;
        EXPECT_NE(text(warning->data).find(c.warning), std::string::npos)
            << c.what << ": " << text(warning->data);
        EXPECT_TRUE(peer.closed_by_peer()) << c.what;
    }
}

TEST(ScriptedPeer, AnErrorInPlaceOfInitReachesTheCaller) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto key = crypto::PrivateKey::generate();
    std::thread scripted([&] {
        test::RawPeer peer(acceptor);
        if (!peer.answer_handshake(key)) return;
        (void)peer.receive();  // our init
        wire::ErrorMessage refusal;
        const std::string why = "closed for maintenance";
        refusal.data.assign(why.begin(), why.end());
        peer.send(refusal);
        (void)peer.closed_by_peer();
    });
    peer::PeerService node(fast_config(), nullptr);
    ASSERT_TRUE(node.start({}));
    auto result = node.connect(key.public_key(), loopback(acceptor.local_endpoint().port()));
    scripted.join();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("peer sent error: closed for maintenance"), std::string::npos)
        << result.error().message;
}

// Current releases of deployed nodes require data_loss_protect, var_onion_optin, static_remotekey,
// payment_secret and channel_type in their `init`; a node that does not understand all five cannot
// even stay connected to them.
TEST(ScriptedPeer, APeerRequiringWhatCurrentNodesRequireIsAccepted) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto key = crypto::PrivateKey::generate();
    std::promise<bool> still_up;
    std::thread scripted([&] {
        test::RawPeer peer(acceptor);
        if (!peer.answer_handshake(key)) return still_up.set_value(false);
        (void)peer.receive_until<wire::Init>();
        wire::FeatureBits current;
        for (std::size_t bit : {0, 8, 12, 14, 44}) current.set(bit);
        wire::Init init;
        init.features = current.to_bytes();
        peer.send(init);
        peer.send(wire::Ping{.num_pong_bytes = 2});
        still_up.set_value(peer.receive_until<wire::Pong>().has_value());
        peer.close();
    });
    peer::PeerService node(fast_config(), nullptr);
    ASSERT_TRUE(node.start({}));
    const auto result = node.connect(key.public_key(), loopback(acceptor.local_endpoint().port()));
    EXPECT_TRUE(result) << result.error().message;
    EXPECT_TRUE(still_up.get_future().get());
    scripted.join();
}

TEST(ScriptedPeer, APeerThatRefusesAfterInitIsRedialledWithBackOffAndItsReasonKept) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    auto key = crypto::PrivateKey::generate();
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread scripted([&] {
        // Each time: the handshake and init, then an error, then hang up.
        while (true) {
            test::RawPeer peer(acceptor);
            if (done) return;
            ++accepted;
            if (!peer.answer_handshake(key)) continue;
            (void)peer.receive();
            peer.send(plain_init());
            wire::ErrorMessage refusal;
            const std::string why = "you are banned";
            refusal.data.assign(why.begin(), why.end());
            peer.send(refusal);
        }
    });
    test::MemoryPeerStore store;
    auto config = fast_config();
    config.stable_connection_time = 10s;
    peer::PeerService node(config, &store);
    ASSERT_TRUE(node.start({}));
    EXPECT_TRUE(node.connect(key.public_key(), loopback(port)));
    EXPECT_TRUE(test::eventually(
        [&] {
            auto peers = node.list_peers();
            return peers.size() == 1 && peers[0].last_error.find("you are banned") != std::string::npos;
        },
        5s));
    std::this_thread::sleep_for(1500ms);
    // Waits of 50, 100, 200, 400, 800 ms, each up to half again longer: a handful of tries. A
    // back-off reset by every `init` would have made about thirty.
    EXPECT_GE(accepted.load(), 3);
    EXPECT_LE(accepted.load(), 7);
    EXPECT_TRUE(node.list_peers().at(0).is_persisted);
    node.stop();
    done = true;
    test::RawPeer wake(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    scripted.join();
}

}  // namespace
