// The network graph in the node store: saved with its RGS timestamp and loaded back after the
// store reopens, replaced whole by the next save, and a damaged row refused.
#include "../gossip/mainnet_fixture.hpp"
#include "store/node_store.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace ln::store {
namespace {

// Saves small and full network graphs through NodeStore and compares what comes back. The
// hand-built graph has two nodes whose ids differ only at byte 32, one channel between them, and a
// policy in one direction only, so the absent policy must survive storage as well. The timestamp
// is its one varying part, which lets a test tell successive saves apart.
gossip::NetworkGraph two_node_graph(std::uint32_t timestamp) {
    gossip::NodeId a{}, b{};
    a[0] = b[0] = 0x02;
    b[32] = 1;
    gossip::GraphChannel channel{42, 0, 1, 7, 0, {}, {}};
    channel.policies[0] = gossip::DirectionPolicy{1, 2, 3, 4, 5, 6, true};
    return gossip::NetworkGraph::from_parts({{a, {}, {}}, {b, {}, {}}}, {channel}, timestamp).value();
}

TEST(NetworkGraphStore, SavesTheGraphWithItsTimestampAndLoadsItAfterARestart) {
    test::TempFolder folder;
    {
        auto store = NodeStore::open(folder.path()).value();
        // A store that never held a graph answers with an empty optional, not with an error.
        EXPECT_EQ(store.load_network_graph().value(), std::nullopt);
        ASSERT_TRUE(store.save_network_graph(two_node_graph(1)));
        // Saved over the small graph while the store is still open; the load after the restart
        // must show nothing of the first.
        ASSERT_TRUE(store.save_network_graph(test::mainnet_graph()));
    }
    auto store = NodeStore::open(folder.path()).value();
    auto loaded = store.load_network_graph();
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The line above checks the result, this one the optional inside it; both must hold before the
    // double dereference below.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->rgs_timestamp(), 1'697'749'200u);
    EXPECT_EQ(**loaded, test::mainnet_graph());

    // 4,000,000,000 fits an unsigned 32-bit number but exceeds the signed maximum of
    // 2,147,483,647, so a signed conversion on the way would show here.
    ASSERT_TRUE(store.save_network_graph(two_node_graph(4'000'000'000)));
    EXPECT_EQ(store.load_network_graph().value(), two_node_graph(4'000'000'000));
}

TEST(NetworkGraphStore, RefusesADamagedGraph) {
    test::TempFolder folder;
    {
        auto store = NodeStore::open(folder.path()).value();
        ASSERT_TRUE(store.save_network_graph(two_node_graph(1)));
    }
    {
        auto db = Database::open(folder.path() / NodeStore::FILE_NAME).value();
        const std::vector<std::uint8_t> garbage{1, 0, 0, 0, 9};
        ASSERT_TRUE(db.prepare("UPDATE network_graph SET graph = ?1").value().bind(1, garbage).run());
    }
    // The open succeeds on the altered row; the error comes from decoding the graph on load.
    auto loaded = NodeStore::open(folder.path()).value().load_network_graph();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("damaged network graph"), std::string::npos)
        << loaded.error().message;
}

}  // namespace
}  // namespace ln::store
