// How connections come and go under load: simultaneous connects, replaced connections, a
// burst of sends to a peer that reads slowly, pings asking for large pongs, and idle sockets
// that never finish the handshake.
#include "event_log.hpp"
#include "eventually.hpp"
#include "free_port.hpp"
#include "peer/peer_service.hpp"
#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace ln;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every call makes a new node key, so two configs stand for two different nodes. The one-second
// ping interval means that the node may ping in the middle of a longer test, and a raw peer that
// reads everything has to expect that.
peer::PeerConfig fast_config() {
    peer::PeerConfig config;
    config.node_key = crypto::PrivateKey::generate();
    config.network = Network::Regtest;
    config.handshake_timeout = 2s;
    config.connect_timeout = 2s;
    config.ping_interval = 1s;
    config.reconnect_delay = 50ms;
    config.max_reconnect_delay = 400ms;
    return config;
}

wire::Init plain_init() {
    wire::Init init;
    init.features = wire::our_init_features().to_bytes();
    return init;
}

using test::free_port;

// The outcome depends on how the two dials cross, which thread timing changes from run to run,
// hence ten trials with new keys, ports and stores.
TEST(ConnectionMechanics, NodesThatDialEachOtherAtOnceKeepOneConnection) {
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        auto config_a = fast_config(), config_b = fast_config();
        // The ports are picked before either node starts, because each store must already name the
        // port on which the other will listen.
        const auto port_a = free_port(), port_b = free_port();
        // Each remembers the other, so both dial the moment they start.
        test::MemoryPeerStore store_a, store_b;
        ASSERT_TRUE(store_a.save_peer(
            {config_b.node_key.public_key(), {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", port_b}}));
        ASSERT_TRUE(store_b.save_peer(
            {config_a.node_key.public_key(), {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", port_a}}));
        test::EventLog log_a, log_b;  // outlive the services, which report their last disconnects
        peer::PeerService a(config_a, &store_a), b(config_b, &store_b);
        log_a.watch(a.router());
        log_b.watch(b.router());
        // The second node starts on its own thread so that the two starts overlap. It is joined
        // before anything is checked, so both listeners are up by then.
        std::thread start_b([&] { EXPECT_TRUE(b.start({"127.0.0.1:" + std::to_string(port_b)})); });
        ASSERT_TRUE(a.start({"127.0.0.1:" + std::to_string(port_a)}));
        start_b.join();

        // A single shared connection is inbound at one end and outbound at the other. If each node
        // had kept the one it dialled itself, both flags would be false, hence equal, and this
        // would not hold.
        auto settled = [&] {
            auto ab = a.directory().find(b.node_id());
            auto ba = b.directory().find(a.node_id());
            return ab && ba && ab->inbound != ba->inbound;
        };
        ASSERT_TRUE(test::eventually(settled, 10s));
        // Both kept the same connection and nothing churns afterwards.
        const auto connects_a = log_a.connected().size(), connects_b = log_b.connected().size();
        // Longer than the 400 ms cap on the reconnect delay, so a side still trying to redial
        // would show up as an extra connect.
        std::this_thread::sleep_for(600ms);
        EXPECT_TRUE(settled());
        EXPECT_EQ(log_a.connected().size(), connects_a);
        EXPECT_EQ(log_b.connected().size(), connects_b);
        // Connects minus disconnects is the number of live connections: two crossing dials with
        // one replaced give 2 - 1 = 1.
        EXPECT_EQ(log_a.connected().size() - log_a.disconnected().size(), 1u);
        EXPECT_EQ(log_b.connected().size() - log_b.disconnected().size(), 1u);
        // The only connection ever lost is one a better one replaced: none was torn down.
        for (auto* log : {&log_a, &log_b})
            for (const auto& d : log->disconnected()) EXPECT_TRUE(d.replaced) << d.reason;
    }
}

// Both raw peers use the same key, so to the node they are one peer that connects twice.
TEST(ConnectionMechanics, ANewConnectionReplacesTheOldAndSaysSo) {
    test::EventLog log;
    peer::PeerService node(fast_config(), nullptr);
    log.watch(node.router());
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    auto key = crypto::PrivateKey::generate();
    test::RawPeer first(node.local_endpoints().at(0));
    ASSERT_TRUE(first.connect_with_init(key, node.node_id(), plain_init()));
    // The first connection must be registered before the second dials, or it would be open which
    // of the two is the old one.
    ASSERT_TRUE(log.wait([](auto& l) { return l.connected().size() == 1; }));
    test::RawPeer second(node.local_endpoints().at(0));
    ASSERT_TRUE(second.connect_with_init(key, node.node_id(), plain_init()));
    ASSERT_TRUE(log.wait([](auto& l) { return l.connected().size() == 2; }));

    // There is no further wait here: the end of the old connection has to be in the log by the
    // time the second connect is seen.
    auto connected = log.connected();
    auto disconnected = log.disconnected();
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_TRUE(disconnected[0].replaced);
    EXPECT_EQ(disconnected[0].connection, connected[0].connection);
    EXPECT_NE(connected[1].connection, connected[0].connection);
    EXPECT_EQ(node.directory().find(key.public_key())->connection, connected[1].connection);
    EXPECT_TRUE(first.closed_by_peer());
}

TEST(ConnectionMechanics, ABurstBeyondAnyOneQueueLimitReachesAPeerThatReads) {
    peer::PeerService node(fast_config(), nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    auto key = crypto::PrivateKey::generate();
    test::RawPeer peer(node.local_endpoints().at(0));
    ASSERT_TRUE(peer.connect_with_init(key, node.node_id(), plain_init()));
    ASSERT_TRUE(test::eventually([&] { return node.directory().find(key.public_key()).has_value(); }, 5s));

    // About 10 MB at once, far more than the socket buffers take, read slowly.
    constexpr int COUNT = 160;
    // Sending has its own thread so that the reads below overlap with it. Every send must be
    // queued, however far the reader lags behind.
    std::thread sender([&] {
        for (int i = 0; i < COUNT; ++i) {
            // The first two bytes are the type, 0x8001 (32769), and the third is the index that
            // the reader checks for order. The resize pads after them and leaves them as they are.
            Bytes message{0x80, 0x01, static_cast<std::uint8_t>(i)};
            message.resize(65000, 0x5a);
            EXPECT_EQ(node.directory().send(key.public_key(), std::move(message)), peer::SendResult::Queued);
        }
    });
    int received = 0;
    while (received < COUNT) {
        auto message = peer.receive_raw();
        ASSERT_TRUE(message) << "after " << received << " messages";
        // The low type byte is enough to tell a ping (18) from a burst message (1). Pings are
        // answered with the length they ask for and are not counted, or the order check would
        // slip.
        if ((*message)[1] == wire::Ping::TYPE) {
            peer.send(
                wire::Pong{.ignored = std::vector<std::uint8_t>(
                               wire::Ping::decode(crypto::ByteView(*message).subspan(2))->num_pong_bytes)});
            continue;
        }
        ASSERT_EQ(message->size(), 65000u);
        EXPECT_EQ((*message)[2], static_cast<std::uint8_t>(received));
        // A pause after every 20 messages, about 1.3 MB, keeps the reader behind the sender.
        if (++received % 20 == 0) std::this_thread::sleep_for(50ms);
    }
    sender.join();
    EXPECT_TRUE(node.directory().find(key.public_key()));
}

TEST(ConnectionMechanics, ReadingPausesWhileHandlersAreBehind) {
    // The handlers' loop is busy (say with the chain source) until released.
    asio::io_context busy;
    // Without the guard, run() would return as soon as its queue was empty, and handlers posted
    // later would never run.
    auto guard = asio::make_work_guard(busy);
    std::promise<void> release;
    // This task blocks the only thread that runs the loop, so handlers posted there pile up until
    // the promise is set.
    asio::post(busy, [done = release.get_future().share()] { done.wait(); });
    std::thread busy_thread([&] { busy.run(); });
    std::atomic<int> handled{0};
    std::atomic<int> in_order{0};

    peer::PeerService node(fast_config(), nullptr);
    node.router().on(
        32769,
        [&](const peer::PeerMessage& m) {
            // The number handled so far is the index expected next, cut to one byte: message 300
            // carries 44, and 300 cut to a byte is 44 too.
            if (m.bytes.at(2) == static_cast<std::uint8_t>(handled.load())) ++in_order;
            ++handled;
        },
        busy.get_executor());
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    test::RawPeer peer(node.local_endpoints().at(0));
    ASSERT_TRUE(peer.connect_with_init(crypto::PrivateKey::generate(), node.node_id(), plain_init()));

    // 24 MB: more than the held limit and every socket buffer between us together.
    constexpr int COUNT = 400;
    std::atomic<bool> all_written{false};
    // Writing needs its own thread: once the node stops reading and the buffers fill up, send_raw
    // blocks. The flag staying false is how the test sees the pause.
    std::thread flood([&] {
        for (int i = 0; i < COUNT; ++i) {
            Bytes message{0x80, 0x01, static_cast<std::uint8_t>(i)};
            message.resize(60000, 0x77);
            peer.send_raw(message);
        }
        all_written = true;
    });
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(all_written) << "the node kept reading with nobody to hand the messages to";
    EXPECT_EQ(handled.load(), 0);

    // Once the loop is free, everything arrives, in order, on the same connection.
    release.set_value();
    EXPECT_TRUE(test::eventually([&] { return handled.load() == COUNT; }, 20s)) << handled.load();
    flood.join();
    EXPECT_EQ(in_order.load(), COUNT);
    // Still the one peer: the pause in reading did not cost the connection.
    EXPECT_EQ(node.list_peers().size(), 1u);
    node.stop();
    // run() returns only once the guard is gone, so joining the thread before this reset would
    // wait forever.
    guard.reset();
    busy_thread.join();
}

TEST(ConnectionMechanics, PingsForLargePongsAreAnsweredOnlyWithinABudget) {
    peer::PeerService node(fast_config(), nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    test::RawPeer peer(node.local_endpoints().at(0));
    ASSERT_TRUE(peer.connect_with_init(crypto::PrivateKey::generate(), node.node_id(), plain_init()));
    // 65531 is the largest pong a ping can ask for; from 65532 on, the protocol wants no reply.
    // The hundred together ask for about 6.5 MB.
    for (int i = 0; i < 100; ++i) peer.send(wire::Ping{.num_pong_bytes = 65531, .ignored = {}});
    // This small ping marks the end of the flood: its 3-byte pong ends the loop below, and shows
    // that small requests are still answered after large ones were ignored.
    peer.send(wire::Ping{.num_pong_bytes = 3, .ignored = {}});
    int large = 0;
    while (true) {
        auto pong = peer.receive_until<wire::Pong>();
        ASSERT_TRUE(pong);
        if (pong->ignored.size() == 3) break;
        if (pong->ignored.size() == 65531) ++large;
    }
    // A burst of 64 (4 MiB) is answered; the rest of the flood is not; the link stays up.
    EXPECT_GE(large, 64);
    EXPECT_LE(large, 66);
    peer.send(wire::Ping{.num_pong_bytes = 5, .ignored = {}});
    auto pong = peer.receive_until<wire::Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->ignored.size(), 5u);
}

TEST(ConnectionMechanics, IdleHandshakesAreCappedPerAddressAndInAll) {
    auto config = fast_config();
    config.handshake_timeout = 20s;  // long, so only the caps can close the idle sockets
    // The two caps differ so that each can be reached alone: four sockets from one address, six in
    // all.
    config.max_pending_handshakes = 6;
    config.max_pending_handshakes_per_address = 4;
    peer::PeerService node(config, nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    const auto endpoint = node.local_endpoints().at(0);
    auto from = [](const char* ip) { return asio::ip::make_address(ip); };

    std::vector<std::unique_ptr<test::RawPeer>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<test::RawPeer>(endpoint, from("127.0.0.2")));
    // The fifth from the same address is closed at once; other addresses still get in.
    test::RawPeer fifth(endpoint, from("127.0.0.2"));
    EXPECT_TRUE(fifth.closed_by_peer());
    // This peer completes its handshake and so no longer counts as pending, which leaves the four
    // idle sockets.
    test::RawPeer honest(endpoint, from("127.0.0.1"));
    EXPECT_TRUE(honest.connect_with_init(crypto::PrivateKey::generate(), node.node_id(), plain_init()));

    // Four and two make six, the total cap. The next address has nothing pending of its own, so
    // only that cap can turn it away.
    for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<test::RawPeer>(endpoint, from("127.0.0.3")));
    test::RawPeer over_all(endpoint, from("127.0.0.4"));
    EXPECT_TRUE(over_all.closed_by_peer());

    // A handshake that ends frees its place.
    idle.back()->close();
    // The node learns of the close in its own time, so the attempt is repeated with a new socket
    // until one gets through.
    ASSERT_TRUE(test::eventually(
        [&] {
            test::RawPeer again(endpoint, from("127.0.0.4"));
            return again.handshake(crypto::PrivateKey::generate(), node.node_id());
        },
        5s));
    // The caps turn newcomers away; they do not evict a socket that is already waiting.
    for (auto& socket : idle) EXPECT_FALSE(socket->closed_by_peer_within(200ms));
}

}  // namespace
