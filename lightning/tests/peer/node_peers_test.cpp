// Two of our nodes on regtest connect over loopback, list each other, reconnect after either
// restarts (the remembered peer comes back from the node's store), and forget on disconnect.
// The chain source is deliberately unreachable: peers do not depend on it.
#include "lightning/node.hpp"

#include "../store/temp_folder.hpp"
#include "eventually.hpp"
#include "free_port.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace ln {
namespace {

using namespace std::chrono_literals;

using test::free_port;

std::unique_ptr<Node> build(const std::filesystem::path& dir, const char* phrase, std::uint16_t port,
                            const std::string& esplora = "http://127.0.0.1:9") {
    Builder builder;
    builder.set_network(Network::Regtest)
        .set_storage_dir(dir)
        .set_listening_addresses({"127.0.0.1:" + std::to_string(port)})
        .set_entropy_bip39_mnemonic(SecureString(std::string_view(phrase)))
        .set_chain_source_esplora(esplora);
    return builder.build().value();
}

bool connected(Node& node, const crypto::PublicKey& key) {
    auto peers = node.list_peers();
    if (!peers) return false;
    for (const auto& p : *peers)
        if (p.node_id == key && p.is_connected) return true;
    return false;
}

bool eventually(auto pred) { return test::eventually(pred, 15s); }

constexpr const char* ALICE = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr const char* BOB = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";

TEST(NodePeers, ConnectListRestartAndDisconnect) {
    test::TempFolder dir_a, dir_b;
    const auto port_a = free_port(), port_b = free_port();
    auto alice = build(dir_a.path(), ALICE, port_a);
    auto bob = build(dir_b.path(), BOB, port_b);
    ASSERT_TRUE(alice->start());
    ASSERT_TRUE(bob->start());
    EXPECT_FALSE(alice->list_peers().value().size());

    auto result = alice->connect(bob->node_id(), {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", port_b});
    ASSERT_TRUE(result) << result.error().message;
    auto peers = alice->list_peers().value();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].node_id, bob->node_id());
    EXPECT_TRUE(peers[0].is_connected);
    EXPECT_TRUE(peers[0].is_persisted);
    EXPECT_EQ(peers[0].address, "127.0.0.1:" + std::to_string(port_b));
    EXPECT_TRUE(eventually([&] { return connected(*bob, alice->node_id()); }));

    // Bob restarts: Alice reconnects on her own.
    bob->stop();
    EXPECT_FALSE(bob->list_peers());
    EXPECT_TRUE(eventually([&] { return !connected(*alice, bob->node_id()); }));
    ASSERT_TRUE(bob->start());
    EXPECT_TRUE(eventually([&] { return connected(*alice, bob->node_id()); }));

    // Alice is rebuilt from her store: the remembered peer is dialled at start.
    alice.reset();
    alice = build(dir_a.path(), ALICE, port_a);
    ASSERT_TRUE(alice->start());
    EXPECT_TRUE(eventually([&] { return connected(*alice, bob->node_id()); }));

    // A second node cannot take a port in use: start fails and says why.
    auto squatter = build(dir_b.path() / "other", BOB, port_a);
    auto squatted = squatter->start();
    ASSERT_FALSE(squatted);
    EXPECT_NE(squatted.error().message.find("cannot listen on 127.0.0.1:"), std::string::npos);
    EXPECT_FALSE(squatter->status().is_running);

    ASSERT_TRUE(alice->disconnect(bob->node_id()));
    EXPECT_TRUE(alice->list_peers().value().empty());
    alice->stop();
    ASSERT_TRUE(alice->start());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(alice->list_peers().value().empty());  // forgotten, not reconnected
}

// A chain source that takes requests and answers none until released, then hangs up.
class StalledChainSource {
public:
    StalledChainSource() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.non_blocking(true);
        thread_ = std::thread([this] {
            std::vector<asio::ip::tcp::socket> held;
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            while (!released_ && std::chrono::steady_clock::now() < give_up) {
                asio::error_code ec;
                auto socket = acceptor_.accept(ec);
                if (!ec) held.push_back(std::move(socket));
                std::this_thread::sleep_for(10ms);
            }
            gave_up_ = !released_;
        });
    }
    ~StalledChainSource() { release(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    //! Hangs up on every request, held or still queued.
    void release() {
        released_ = true;
        if (thread_.joinable()) thread_.join();
        asio::error_code ignored;
        acceptor_.close(ignored);
    }
    //! True when nobody released it in time: whatever waited on it was stuck.
    bool gave_up() const { return gave_up_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> released_{false};
    std::atomic<bool> gave_up_{false};
    std::thread thread_;
};

// The wallet's first sync waits on the chain source; starting, talking to peers and reading the
// balances must not.
TEST(NodePeers, PeersAndBalancesDoNotWaitForTheChainSource) {
    test::TempFolder dir_a, dir_b;
    StalledChainSource chain;
    const auto port_b = free_port();
    auto bob = build(dir_b.path(), BOB, port_b);
    ASSERT_TRUE(bob->start());
    auto alice = build(dir_a.path(), ALICE, free_port(), chain.url());
    ASSERT_TRUE(alice->start());  // returns with the first sync still waiting
    auto result = alice->connect(bob->node_id(), {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", port_b});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(alice->list_peers().value().size(), 1u);
    EXPECT_EQ(alice->list_balances().value().total_onchain_sats, 0u);
    EXPECT_FALSE(alice->status().last_sync_time.has_value());  // the sync is indeed still stalled
    EXPECT_FALSE(chain.gave_up());
    chain.release();
}

// A peer that accepts and never answers keeps the handshake waiting; stopping the node must
// answer the caller blocked in connect rather than leave it hanging or break its promise.
TEST(NodePeers, StopAnswersAConnectInFlight) {
    test::TempFolder dir;
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto silent_port = silent.local_endpoint().port();
    auto alice = build(dir.path(), ALICE, free_port());
    ASSERT_TRUE(alice->start());
    auto bob_key = crypto::PublicKey::parse(std::vector<std::uint8_t>(
        {0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62, 0x95, 0xce, 0x87, 0x0b, 0x07,
         0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98}));
    ASSERT_TRUE(bob_key);
    auto pending = std::async(std::launch::async, [&] {
        return alice->connect(*bob_key, {peer::PeerAddress::Kind::Ipv4, "127.0.0.1", silent_port});
    });
    std::this_thread::sleep_for(300ms);
    alice->stop();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("cannot connect to 127.0.0.1:"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace ln
