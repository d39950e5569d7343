// What the channel code will do through a real ln::Node: register handlers that run on the
// node's own loop, receive open_channel, channel_update and error from a peer, answer it, and
// find the peer's messages in the node's log.
#include "lightning/node.hpp"
#include "node/node_internals.hpp"

#include "../store/temp_folder.hpp"
#include "event_log.hpp"
#include "free_port.hpp"
#include "raw_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace ln {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using test::free_port;

// Builds a raw message: the type as two big-endian bytes, then size bytes of filler, so the result
// is size + 2 long. Type 258 (0x0102) with size 136 gives 01 02 and 136 fill bytes, 138 in all.
// The payload is filler rather than real fields, which is enough for handlers registered by number
// to record and compare.
Bytes message_bytes(std::uint16_t type, std::size_t size, std::uint8_t fill) {
    Bytes out(size + 2, fill);
    out[0] = static_cast<std::uint8_t>(type >> 8);
    out[1] = static_cast<std::uint8_t>(type);
    return out;
}

TEST(NodePeerLink, ChannelHandlersRunOnTheNodeLoop) {
    test::TempFolder dir;
    const auto port = free_port();
    test::EventLog log;  // outlives the node, which reports its last disconnects to it
    std::mutex threads_mutex;
    // Filled by the handlers and read by the test thread, so both sides take threads_mutex. A set
    // folds repeated ids into one, which lets a single comparison cover all the handler calls.
    std::set<std::thread::id> handler_threads;
    Builder builder;
    builder.set_network(Network::Regtest)
        .set_storage_dir(dir.path())
        .set_listening_addresses({"127.0.0.1:" + std::to_string(port)})
        .set_entropy_bip39_mnemonic(SecureString(std::string_view(
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about")))
        .set_chain_source_esplora("http://127.0.0.1:9");
    auto node = builder.build().value();

    NodeInternals internals(*node);
    auto executor = internals.node_executor();
    // The thread id goes in before the message is logged. Once the test sees three messages in the
    // log, the ids of all three calls are therefore already in the set. The locals captured by
    // reference are declared before the node and so are destroyed after it.
    auto record = [&](const peer::PeerMessage& m) {
        {
            std::lock_guard lock(threads_mutex);
            handler_threads.insert(std::this_thread::get_id());
        }
        log.record(m);
    };
    // Registration comes before start, so the handlers are in place before a peer can connect and
    // no early event is missed.
    log.watch(internals.router(), executor);
    internals.router().on(32, record, executor);   // open_channel
    internals.router().on(258, record, executor);  // channel_update
    // This overload hands over the decoded error as well. It still records the PeerMessage, so
    // that errors count towards the three messages awaited below.
    internals.router().on<wire::ErrorMessage>(
        [&](const peer::PeerMessage& m, const wire::ErrorMessage&) { record(m); }, executor);
    ASSERT_TRUE(node->start());
    std::promise<std::thread::id> node_thread;
    // Learns the loop's thread id from a task run on the loop itself; get() blocks until that task
    // has run.
    asio::post(executor, [&] { node_thread.set_value(std::this_thread::get_id()); });
    const auto node_thread_id = node_thread.get_future().get();

    auto key = crypto::PrivateKey::generate();
    test::RawPeer peer({asio::ip::make_address("127.0.0.1"), port});
    wire::Init init;
    // The peer offers exactly the node's own features, so the negotiated set checked further down
    // does not depend on any difference between the two sides.
    init.features = wire::our_init_features().to_bytes();
    ASSERT_TRUE(peer.connect_with_init(key, node->node_id(), init));
    const Bytes open_channel = message_bytes(32, 317, 1), channel_update = message_bytes(258, 136, 2);
    wire::ErrorMessage error;
    const std::string why = "funding transaction never confirmed";
    error.data.assign(why.begin(), why.end());
    peer.send_raw(open_channel);
    peer.send_raw(channel_update);
    peer.send(error);
    // Waits for all three before indexing. The messages travel over one connection, so the log is
    // expected to hold them in the order they were sent.
    ASSERT_TRUE(log.wait([](auto& l) { return l.messages().size() == 3; }));
    EXPECT_EQ(log.messages()[0].bytes, open_channel);
    EXPECT_EQ(log.messages()[1].bytes, channel_update);
    EXPECT_EQ(log.messages()[2].type, wire::ErrorMessage::TYPE);
    {
        std::lock_guard lock(threads_mutex);
        // Equality fails both when a handler ran on some other thread and when the handlers were
        // spread over several.
        EXPECT_EQ(handler_threads, std::set<std::thread::id>{node_thread_id});
    }
    ASSERT_EQ(log.connected().size(), 1u);
    EXPECT_TRUE(log.connected()[0].negotiated.requires_feature(wire::Feature::PaymentSecret));

    // The answer goes out from the node loop, through the directory.
    const Bytes accept_channel = message_bytes(33, 270, 3);
    std::promise<peer::SendResult> sent;
    // send runs inside a task on the loop and its result comes back through the promise. Blocking
    // on the future also keeps the captured locals alive until the task is done. Queued alone does
    // not prove delivery, so the peer reads the message back below.
    asio::post(executor, [&] { sent.set_value(internals.peers().send(key.public_key(), accept_channel)); });
    EXPECT_EQ(sent.get_future().get(), peer::SendResult::Queued);
    std::optional<Bytes> reply;
    // Pings, and the opening of our gossip sync (the peer offers gossip_queries), come first.
    const auto skipped = [](const Bytes& m) {
        const int type = m[0] << 8 | m[1];
        return type == wire::Ping::TYPE || type == wire::GossipTimestampFilter::TYPE ||
               type == wire::QueryChannelRange::TYPE;
    };
    // Stops at the first message of another type, or when receive_raw returns nothing. The
    // assertion after the loop tells the two apart, and an unexpected type then fails the byte
    // comparison.
    while ((reply = peer.receive_raw()) && skipped(*reply)) {
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, accept_channel);

    node->stop();
    ASSERT_TRUE(log.wait([](auto& l) { return l.disconnected().size() == 1; }));
    std::ifstream file(dir.path() / "node.log");
    std::stringstream text;
    text << file.rdbuf();
    // The peer's error bytes must appear as text in the log; on failure the whole log is printed.
    EXPECT_NE(text.str().find("peer sent error: " + why), std::string::npos) << text.str();
}

}  // namespace
}  // namespace ln
