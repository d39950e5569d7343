// The router on its own: which handler a message reaches, what ends a connection, and that a
// handler given an executor runs there and not on the caller's thread. The directory's send
// answers without the peer loop and delivers on it.
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"
#include "wire/messages.hpp"

#include <gtest/gtest.h>
#include <asio.hpp>

#include <future>
#include <thread>

namespace {

using namespace ln;
using peer::PeerMessage;

crypto::PublicKey some_key() { return crypto::PrivateKey::generate().public_key(); }

PeerMessage message(std::uint16_t type, std::vector<std::uint8_t> payload) {
    PeerMessage m;
    m.node_id = some_key();
    m.connection = 7;
    m.type = type;
    m.bytes = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
    m.bytes.insert(m.bytes.end(), payload.begin(), payload.end());
    return m;
}

TEST(MessageRouter, RoutesByTypeAndRefusesWhatItCannotRoute) {
    peer::MessageRouter router;
    std::vector<PeerMessage> open_channels, unknown_odd;
    router.on(32, [&](const PeerMessage& m) { open_channels.push_back(m); });
    router.on_unknown_odd([&](const PeerMessage& m) { unknown_odd.push_back(m); });

    // A registered even type reaches its handler, bytes untouched.
    auto open = message(32, {1, 2, 3});
    ASSERT_TRUE(router.dispatch(open));
    ASSERT_EQ(open_channels.size(), 1u);
    EXPECT_EQ(open_channels[0].bytes, open.bytes);
    EXPECT_EQ(open_channels[0].connection, 7u);

    // An odd type nobody registered goes to the hook; an even one is refused with its number.
    ASSERT_TRUE(router.dispatch(message(513, {9})));
    ASSERT_EQ(unknown_odd.size(), 1u);
    EXPECT_EQ(unknown_odd[0].type, 513);
    auto refused = router.dispatch(message(258, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unknown message type 258");

    // Once removed, the even type is refused again.
    router.remove(32);
    EXPECT_FALSE(router.dispatch(message(32, {})));
    EXPECT_EQ(open_channels.size(), 1u);
}

TEST(MessageRouter, TypedHandlersSeeDecodedAndRawBytes) {
    peer::MessageRouter router;
    std::vector<std::pair<PeerMessage, wire::ErrorMessage>> seen;
    router.on<wire::ErrorMessage>(
        [&](const PeerMessage& m, const wire::ErrorMessage& e) { seen.emplace_back(m, e); });

    wire::ErrorMessage error;
    error.channel_id.fill(0);
    error.data = {'n', 'o'};
    auto bytes = error.encode().value();
    // Fields added after the ones we know stay in the raw bytes (signatures cover them).
    bytes.insert(bytes.end(), {0xaa, 0xbb});
    PeerMessage m = message(17, {});
    m.bytes = bytes;
    ASSERT_TRUE(router.dispatch(m));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second.data, error.data);
    EXPECT_EQ(seen[0].first.bytes, bytes);

    // A message that does not decode never reaches the handler and ends the connection.
    auto truncated = router.dispatch(message(17, {0, 1, 2}));
    ASSERT_FALSE(truncated);
    EXPECT_NE(truncated.error().message.find("invalid message of type 17"), std::string::npos);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(MessageRouter, HandlersWithAnExecutorRunThereInOrder) {
    asio::io_context node_loop;
    auto guard = asio::make_work_guard(node_loop);
    std::thread node_thread([&] { node_loop.run(); });

    peer::MessageRouter router;
    std::vector<std::string> events;  // written on the node thread only
    std::promise<std::thread::id> handler_thread;
    std::promise<void> all_seen;
    router.on_connected([&](const peer::PeerConnected&) { events.push_back("connected"); },
                        node_loop.get_executor());
    router.on(
        32,
        [&](const PeerMessage&) {
            events.push_back("open_channel");
            handler_thread.set_value(std::this_thread::get_id());
        },
        node_loop.get_executor());
    router.on_disconnected(
        [&](const peer::PeerDisconnected& d) {
            events.push_back(d.replaced ? "replaced" : "disconnected");
            all_seen.set_value();
        },
        node_loop.get_executor());

    router.connected(peer::PeerConnected{});
    ASSERT_TRUE(router.dispatch(message(32, {})));
    peer::PeerDisconnected replaced;
    replaced.replaced = true;
    router.disconnected(replaced);
    EXPECT_NE(handler_thread.get_future().get(), std::this_thread::get_id());
    all_seen.get_future().wait();
    EXPECT_EQ(events, (std::vector<std::string>{"connected", "open_channel", "replaced"}));

    guard.reset();
    node_thread.join();
}

TEST(PeerDirectory, SendAnswersAtOnceAndDeliversOnThePeerLoop) {
    asio::io_context peer_loop;
    peer::PeerDirectory directory;
    const auto key = some_key();
    std::vector<std::vector<std::uint8_t>> delivered;

    EXPECT_EQ(directory.send(key, {0, 1}), peer::SendResult::NotConnected);
    peer::PeerConnected connected;
    connected.node_id = key;
    connected.connection = directory.next_connection_id();
    std::vector<std::string> closed;
    directory.add(
        connected, peer_loop.get_executor(), [&](std::vector<std::uint8_t> m) { delivered.push_back(m); },
        [&](std::string reason) { closed.push_back(reason); });

    // From another thread: queued at once, delivered only when the peer loop runs.
    std::thread([&] { EXPECT_EQ(directory.send(key, {0, 1}), peer::SendResult::Queued); }).join();
    EXPECT_TRUE(delivered.empty());
    peer_loop.run();
    EXPECT_EQ(delivered, (std::vector<std::vector<std::uint8_t>>{{0, 1}}));
    EXPECT_EQ(directory.close(key, connected.connection, "channel failed"), peer::SendResult::Queued);
    peer_loop.restart();
    peer_loop.run();
    EXPECT_EQ(closed, std::vector<std::string>{"channel failed"});

    EXPECT_EQ(directory.send(key, {0}), peer::SendResult::Malformed);
    EXPECT_EQ(directory.send(key, std::vector<std::uint8_t>(65536)), peer::SendResult::Malformed);

    // A reply meant for an earlier connection is not sent on the current one.
    EXPECT_EQ(directory.send(key, {0, 2}, connected.connection + 1), peer::SendResult::ConnectionGone);
    ASSERT_TRUE(directory.find(key));
    EXPECT_EQ(directory.find(key)->connection, connected.connection);

    // Removing another connection's entry leaves this one; removing its own empties it.
    directory.remove(key, connected.connection + 1);
    EXPECT_EQ(directory.connected().size(), 1u);
    directory.remove(key, connected.connection);
    EXPECT_EQ(directory.send(key, {0, 3}), peer::SendResult::NotConnected);
    EXPECT_EQ(directory.send(key, {0, 3}, connected.connection), peer::SendResult::ConnectionGone);
}

}  // namespace
