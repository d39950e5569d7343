// A force close whose state cannot be stored (another connection holds the store's write lock, as
// a backup tool or a second process would): the commitment must not leave the node, neither at
// once nor at a later look at the chain, and once the store answers again the force close works.
// A penalty is the other way round: it commits us to nothing, so a full disk must not keep it from
// the chain.
#include "store/node_store.hpp"
#include "store/sqlite.hpp"

#include "../store/refuse_writes.hpp"

#include "regtest_nodes.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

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

TEST_F(ForceCloseStoreFailure, APenaltyTheStoreRefusesStillGoesOutAndConfirms) {
    start(alice);
    start(bob);
    fund(alice, 1'000'000);
    ASSERT_TRUE(alice->open_channel(bob->node_id(), bob.address(), 300'000, 100'000'000));
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; }));
    chain.mine(3);
    ASSERT_TRUE(channel_when(bob, [](const auto& c) { return c.is_usable; }));
    // Bob keeps a copy of his store, then pays Alice 60 000 of his 100 000 sat.
    test::TempFolder backup;
    ASSERT_NO_FATAL_FAILURE(back_up_bob_then_pay_alice(backup, 60'000'000));
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.balance_msat == 260'000'000u; }));
    ASSERT_TRUE(alice->sync_wallets());
    const std::uint64_t alice_before = alice->list_balances()->total_onchain_sats;
    const auto alice_id = alice->node_id();
    const auto open = *channel_when(alice, [](const auto&) { return true; });

    // With Alice away, Bob broadcasts the commitment of his old store.
    alice.node.reset();
    restore_bob(backup);
    start(bob);
    auto old = channel_when(bob, [](const auto&) { return true; });
    ASSERT_TRUE(old);
    ASSERT_TRUE(bob->force_close_channel(old->user_channel_id, alice_id));
    ASSERT_TRUE(test::eventually([&] { return funding_spent(open); }, 20s));
    chain.mine(1);

    // Alice comes back with a disk that refuses every write of her channels: the penalty goes out
    // all the same and confirms.
    test::refuse_writes(alice.folder.path(), true);
    start(alice);
    const auto commitment = nlohmann::json::parse(
        chain.get("/tx/" + *open.funding_txid + "/outspend/" + std::to_string(*open.funding_vout)))
                                .at("txid")
                                .get<std::string>();
    const auto taken = [&] {
        const auto tx = nlohmann::json::parse(chain.get("/tx/" + commitment));
        for (std::size_t i = 0; i < tx.at("vout").size(); ++i) {
            if (tx.at("vout")[i].at("value") == 330) continue;  // the anchors
            const auto spend = nlohmann::json::parse(chain.get("/tx/" + commitment + "/outspend/" + std::to_string(i)));
            if (!spend.value("spent", false)) return false;
        }
        return true;
    };
    ASSERT_TRUE(test::eventually(taken, 30s)) << "the penalty the store refused was not broadcast";
    chain.mine(6);
    ASSERT_TRUE(test::eventually(
        [&] { return alice->sync_wallets() && alice->list_balances()->total_onchain_sats > alice_before + 294'000; },
        20s))
        << "the penalty did not pay Alice's wallet";
    // The channel waits for the store; once the disk takes writes again, it is done.
    EXPECT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "closing_onchain"; }));
    test::refuse_writes(alice.folder.path(), false);
    chain.mine(1);
    EXPECT_TRUE(no_channels(alice));
}

}  // namespace
}  // namespace ln
