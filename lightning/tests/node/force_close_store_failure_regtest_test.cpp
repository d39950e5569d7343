// A force close whose state cannot be stored (another connection holds the store's write lock, as
// a backup tool or a second process would): the commitment must not leave the node, neither at
// once nor at a later look at the chain, and once the store answers again the force close works.
#include "store/node_store.hpp"
#include "store/sqlite.hpp"

#include "regtest_nodes.hpp"

#include <nlohmann/json.hpp>

namespace ln {
namespace {

using namespace std::chrono_literals;

class ForceCloseStoreFailure : public test::NodesOnRegtest {
protected:
    bool funding_spent(const ChannelDetails& c) {
        const auto spend = nlohmann::json::parse(
            chain.get("/tx/" + *c.funding_txid + "/outspend/" + std::to_string(*c.funding_vout)));
        return spend.value("spent", false);
    }
};

TEST_F(ForceCloseStoreFailure, ACloseThatCannotBeStoredBroadcastsNothing) {
    start(alice);
    start(bob);
    fund(alice, 1'000'000);
    ASSERT_TRUE(alice->open_channel(bob->node_id(), bob.address(), 300'000, 50'000'000));
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; }));
    chain.mine(3);
    const auto open = channel_when(alice, [](const auto& c) { return c.is_usable; });
    ASSERT_TRUE(open && open->funding_txid && open->funding_vout);

    auto other = store::Database::open(alice.folder.path() / store::NodeStore::FILE_NAME);
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
    const auto refused = alice->force_close_channel(open->user_channel_id, bob->node_id());
    EXPECT_FALSE(refused) << "the close was reported done though it could not be stored";
    // The node keeps looking at the chain meanwhile; what it could not store stays with it.
    EXPECT_FALSE(test::eventually([&] { return funding_spent(*open); }, 12s))
        << "a commitment whose close was never stored was broadcast";
    ASSERT_TRUE(other->execute("ROLLBACK"));

    ASSERT_TRUE(alice->force_close_channel(open->user_channel_id, bob->node_id()));
    EXPECT_TRUE(test::eventually([&] { return funding_spent(*open); }, 10s));
    EXPECT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "closing_onchain"; }));
}

}  // namespace
}  // namespace ln
