// The node's graph: a first refresh asks the RGS server for everything, stores the graph with its
// timestamp and swaps it in; the next asks from that timestamp; a failed refresh changes
// nothing; a node built again starts from the stored graph; a damaged stored graph is dropped.
#include "node/node_graph.hpp"

#include "../chain/canned_http_server.hpp"
#include "../gossip/mainnet_fixture.hpp"
#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace ln {
namespace {

const crypto::Bytes32 MAINNET = bitcoin::genesis_hash(Network::Mainnet);
// An hour after the fixture's latest-seen time.
constexpr std::uint32_t NOW = 1'697'749'200 + 3600;

TEST(NodeGraph, RefreshesFromTheServerStoresAndReloads) {
    const auto& real = test::mainnet_snapshot_bytes();
    std::vector<std::string> asked;
    std::mutex asked_mutex;
    test::CannedHttpServer server([&](const std::string& line, const std::string&) {
        std::lock_guard lock(asked_mutex);
        asked.push_back(line);
        if (line == "GET /snapshot/0 HTTP/1.1")
            return test::CannedAnswer{200, std::string(real.begin(), real.end())};
        return test::CannedAnswer{200, "LDK garbage"};
    });
    test::TempFolder folder;
    std::vector<std::string> logged;
    auto log = [&](std::string_view line) { logged.emplace_back(line); };
    {
        auto graph =
            NodeGraph::open(folder.path(), server.url() + "/snapshot/0", MAINNET, log, [] { return NOW; });
        ASSERT_TRUE(graph) << graph.error().message;
        EXPECT_TRUE((*graph)->graph()->channels().empty());

        ASSERT_TRUE((*graph)->refresh());
        EXPECT_EQ((*graph)->graph()->channels().size(), 69'455u);
        EXPECT_EQ(*(*graph)->graph(), test::mainnet_graph());

        const auto held = (*graph)->graph();
        EXPECT_FALSE((*graph)->refresh());
        EXPECT_EQ((*graph)->graph(), held);
        EXPECT_NE((*graph)->last_error().value_or("").find("RGS snapshot:"), std::string::npos);
    }
    {
        std::lock_guard lock(asked_mutex);
        EXPECT_EQ(asked, (std::vector<std::string>{"GET /snapshot/0 HTTP/1.1",
                                                   "GET /snapshot/1697749200 HTTP/1.1"}));
    }

    // Built again: the stored graph, and the refresh thread asks from its timestamp.
    auto again =
        NodeGraph::open(folder.path(), server.url() + "/snapshot/0", MAINNET, log, [] { return NOW; });
    ASSERT_TRUE(again);
    EXPECT_EQ(*(*again)->graph(), test::mainnet_graph());
    (*again)->start();
    for (int i = 0; i < 200 && !(*again)->last_error(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (*again)->stop();
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(asked.back(), "GET /snapshot/1697749200 HTTP/1.1");
}

TEST(NodeGraph, StartsEmptyFromADamagedStoredGraphAndWaitsOnlyWithAServer) {
    test::TempFolder folder;
    {
        auto store = store::NodeStore::open(folder.path()).value();
        ASSERT_TRUE(store.save_network_graph(test::mainnet_graph()));
        auto db = store::Database::open(folder.path() / store::NodeStore::FILE_NAME).value();
        ASSERT_TRUE(db.execute("UPDATE network_graph SET graph = x'01ffffffff'"));
    }
    std::vector<std::string> logged;
    auto graph = NodeGraph::open(
        folder.path(), std::nullopt, MAINNET, [&](std::string_view line) { logged.emplace_back(line); },
        [] { return NOW; });
    ASSERT_TRUE(graph);
    EXPECT_TRUE((*graph)->graph()->channels().empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("damaged network graph"), std::string::npos) << logged[0];
    // Without a server there is nothing to wait for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((*graph)->wait_for_graph(std::chrono::seconds(5))->channels().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(NodeGraph, StoppingCancelsASlowFetch) {
    test::CannedHttpServer server([](const std::string&, const std::string&) {
        return test::CannedAnswer{200, "LDK", std::chrono::milliseconds(3000)};
    });
    test::TempFolder folder;
    auto graph = NodeGraph::open(
        folder.path(), server.url() + "/snapshot/0", MAINNET, [](std::string_view) {}, [] { return NOW; });
    ASSERT_TRUE(graph);
    (*graph)->start();
    while (server.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    (*graph)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_NE((*graph)->last_error().value_or("").find("the HTTP transfer was cancelled"), std::string::npos)
        << (*graph)->last_error().value_or("");
}

TEST(NodeGraph, PrunesWhatWentStaleAndStoresIt) {
    test::TempFolder folder;
    ASSERT_TRUE(store::NodeStore::open(folder.path()).value().save_network_graph(test::mainnet_graph()));
    std::uint32_t now = NOW;
    auto graph = NodeGraph::open(
        folder.path(), std::nullopt, MAINNET, [](std::string_view) {}, [&] { return now; });
    ASSERT_TRUE(graph);
    ASSERT_TRUE((*graph)->prune());
    EXPECT_EQ((*graph)->graph()->channels().size(), 69'455u);

    // Its updates are dated a week before latest-seen: two weeks after that, all are stale.
    now = 1'697'749'200 + 8 * 86'400;
    ASSERT_TRUE((*graph)->prune());
    EXPECT_TRUE((*graph)->graph()->channels().empty());
    auto stored = store::NodeStore::open(folder.path()).value().load_network_graph().value();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->channels().empty());
    EXPECT_EQ(stored->rgs_timestamp(), 1'697'749'200u);
}

// Gossip from peers comes in small batches, and each write is the whole graph: it is swapped in
// at once, written at most once per interval, and what is still unwritten goes when the graph stops.
TEST(NodeGraph, GossipIsStoredAtMostOncePerInterval) {
    test::TempFolder folder;
    std::atomic<std::uint32_t> now = NOW;
    auto graph =
        NodeGraph::open(
            folder.path(), std::nullopt, MAINNET, [](std::string_view) {}, [&] { return now.load(); })
            .value();
    const auto batch_with = [](std::uint64_t scid) {
        gossip::GossipBatch batch;
        gossip::GossipChannel channel;
        channel.short_channel_id = scid;
        channel.node_1.fill(2);
        channel.node_2.fill(3);
        channel.capacity_sat = 100'000;
        channel.announced_at = NOW;
        batch.channels.push_back(channel);
        return batch;
    };
    const auto stored_channels = [&] {
        auto stored = store::NodeStore::open(folder.path()).value().load_network_graph().value();
        return stored ? stored->channels().size() : 0;
    };
    ASSERT_TRUE(graph->apply_gossip(batch_with(1)));
    EXPECT_EQ(stored_channels(), 1u);
    ASSERT_TRUE(graph->apply_gossip(batch_with(2)));
    ASSERT_TRUE(graph->apply_gossip(batch_with(3)));
    EXPECT_EQ(graph->graph()->channels().size(), 3u);
    EXPECT_EQ(stored_channels(), 1u);
    ASSERT_TRUE(graph->save_if_due());
    EXPECT_EQ(stored_channels(), 1u);

    now += NodeGraph::SAVE_INTERVAL.count();
    ASSERT_TRUE(graph->save_if_due());
    EXPECT_EQ(stored_channels(), 3u);
    ASSERT_TRUE(graph->apply_gossip(batch_with(4)));
    EXPECT_EQ(stored_channels(), 3u);
    graph->stop();
    EXPECT_EQ(stored_channels(), 4u);
}

}  // namespace
}  // namespace ln
