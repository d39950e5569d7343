// Channels that end on the chain, between two of our nodes on the regtest chain: our force close
// (our to_local back after the delay, the peer's to_remote at once) and a revoked commitment
// broadcast from an old copy of a node's store, answered by a penalty that takes everything.
#include "../store/temp_folder.hpp"
#include "regtest_nodes.hpp"

#include <cstdio>
#include <filesystem>

namespace ln {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t CHANNEL_SATS = 300'000;

class ForceCloseOnRegtest : public test::NodesOnRegtest {
protected:
    void open_ready_channel(std::uint64_t push_msat) { open_usable_channel(CHANNEL_SATS, push_msat); }

    //! Waits until the node's channel is closing on the chain and waits for `what`.
    //! The node's commitment went out: broadcast, or already seen in the mempool (the round after a
    //! broadcast looks at once).
    std::optional<ChannelDetails> commitment_out(test::TestNode& n) {
        return channel_when(
            n,
            [](const ChannelDetails& c) {
                return c.state == "closing_onchain" && c.closing &&
                       (c.closing->find("broadcast") != std::string::npos ||
                        c.closing->find("waits in the mempool") != std::string::npos);
            },
            30s);
    }

    std::optional<ChannelDetails> closing_when(test::TestNode& n, const std::string& what) {
        return channel_when(
            n,
            [&](const ChannelDetails& c) {
                return c.state == "closing_onchain" && c.closing && c.closing->find(what) != std::string::npos;
            },
            30s);
    }

    void TearDown() override { chain.scale_fees(1.0); }

    std::uint64_t onchain_sats(test::TestNode& n) {
        EXPECT_TRUE(n->sync_wallets());
        return n->list_balances()->total_onchain_sats;
    }
};

TEST_F(ForceCloseOnRegtest, OurForceCloseGivesBothSidesTheirMoneyBack) {
    open_ready_channel(50'000'000);
    const auto before = *channel_when(alice, [](const auto& c) { return c.is_usable; });
    const std::uint64_t alice_before = onchain_sats(alice);

    ASSERT_TRUE(alice->force_close_channel(before.user_channel_id, bob->node_id()));
    auto closing = commitment_out(alice);
    ASSERT_TRUE(closing) << "the force close did not start";
    EXPECT_FALSE(closing->is_usable);
    // Our side, less the commitment fee and anchors we pay as funder, is on its way back.
    EXPECT_GT(closing->claimable_on_close_sats, 245'000u);
    EXPECT_LT(closing->claimable_on_close_sats, 250'000u);
    EXPECT_EQ(alice->list_balances()->claimable_on_close_sats, closing->claimable_on_close_sats);
    EXPECT_EQ(alice->list_balances()->total_lightning_sats, 0u);

    chain.mine(1);
    // The peer takes its to_remote after one block; our to_local waits out the delay it asked for.
    auto waiting = closing_when(alice, "can be taken in 143 blocks");
    ASSERT_TRUE(waiting) << "the commitment did not confirm for us";
    ASSERT_TRUE(closing_when(bob, "waits to confirm")) << "the peer did not take its output";
    chain.mine(143);
    ASSERT_TRUE(closing_when(alice, "waits to confirm")) << "our to_local was not swept after the delay";
    chain.mine(6);
    EXPECT_TRUE(no_channels(alice));
    EXPECT_TRUE(no_channels(bob));

    const std::uint64_t alice_after = onchain_sats(alice);
    const std::uint64_t bob_after = onchain_sats(bob);
    std::printf("force close: alice had %llu msat in the channel, got %llu sat back; bob had 50000000 msat, got %llu sat\n",
                static_cast<unsigned long long>(before.balance_msat),
                static_cast<unsigned long long>(alice_after - alice_before),
                static_cast<unsigned long long>(bob_after));
    EXPECT_GT(alice_after - alice_before, 244'000u);  // the sweep's fee is small
    EXPECT_GT(bob_after, 49'000u);
    EXPECT_LT(bob_after, 50'000u);
    EXPECT_EQ(alice->list_balances()->claimable_on_close_sats, 0u);
}

TEST_F(ForceCloseOnRegtest, ACommitmentBelowTheChainsFeerateIsBumpedThroughOurAnchor) {
    open_ready_channel(100'000'000);
    fund(bob, 200'000);
    const auto ours = *channel_when(bob, [](const auto& c) { return c.is_usable; });
    // The chain gets four times busier while Alice (who alone may update the fee) is away: Bob's
    // commitment still pays the old feerate.
    const auto alice_id = alice->node_id();
    alice.node.reset();
    chain.scale_fees(4.0);
    ASSERT_TRUE(bob->force_close_channel(ours.user_channel_id, alice_id));
    ASSERT_TRUE(closing_when(bob, "waits in the mempool")) << "the commitment did not reach the mempool";
    // The anchor's child is paid from Bob's wallet: his coins moved before any block.
    ASSERT_TRUE(test::eventually([&] { return onchain_sats(bob) < 200'000; }, 20s))
        << "no child of the anchor was paid for";
    const std::uint64_t after_child = onchain_sats(bob);
    chain.mine(1);
    ASSERT_TRUE(closing_when(bob, "can be taken in")) << "the commitment did not confirm";
    chain.scale_fees(1.0);
    std::printf("anchor child: bob's wallet paid %llu sat to bring his commitment to the chain's feerate\n",
                static_cast<unsigned long long>(200'000 - after_child));
    EXPECT_LT(200'000 - after_child, 15'000u);
}

TEST_F(ForceCloseOnRegtest, SendingOnChainKeepsTheAnchorChannelReserve) {
    open_ready_channel(0);
    const std::uint64_t spendable = [&] {
        EXPECT_TRUE(alice->sync_wallets());
        return alice->list_balances()->spendable_onchain_sats;
    }();
    const auto address = bob->new_address().value();
    auto too_much = alice->onchain_send(address, spendable - 10'000);
    ASSERT_FALSE(too_much);
    EXPECT_NE(too_much.error().message.find("25000 sat stay in the wallet"), std::string::npos)
        << too_much.error().message;
    ASSERT_TRUE(alice->onchain_send(address, spendable - 30'000));
    // Sending everything is the user's explicit choice: nothing is kept.
    ASSERT_TRUE(alice->onchain_send_all(address));
}

TEST_F(ForceCloseOnRegtest, ARevokedCommitmentIsAnsweredWithAPenaltyTakingEverything) {
    open_ready_channel(100'000'000);
    // Bob keeps a copy of his store while he still has 100 000 sat in the channel, then pays
    // Alice 60 000 of them.
    test::TempFolder backup;
    ASSERT_NO_FATAL_FAILURE(back_up_bob_then_pay_alice(backup, 60'000'000));
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.balance_msat == 260'000'000u; }));
    const std::uint64_t alice_before = onchain_sats(alice);
    const auto alice_id = alice->node_id();

    // With Alice away, Bob brings back his old store and broadcasts the commitment it holds.
    alice.node.reset();
    restore_bob(backup);
    start(bob);
    auto old = channel_when(bob, [](const auto&) { return true; });
    ASSERT_TRUE(old);
    EXPECT_EQ(old->balance_msat, 100'000'000u);
    ASSERT_TRUE(bob->force_close_channel(old->user_channel_id, alice_id));
    ASSERT_TRUE(commitment_out(bob));
    chain.mine(1);

    // Alice comes back, finds the revoked commitment on the chain and takes both outputs at once.
    start(alice);
    // (Sent at once, the penalties pay the wallet: nothing is left "claimable" meanwhile.)
    ASSERT_TRUE(closing_when(alice, "waits to confirm")) << "no penalty went out";
    chain.mine(6);
    EXPECT_TRUE(no_channels(alice));
    const std::uint64_t alice_after = onchain_sats(alice);
    std::printf("penalty: alice had 260000000 msat in the channel and bob 40000000 msat; bob broadcast the state "
                "with 100000000 msat for himself; alice got %llu sat back\n",
                static_cast<unsigned long long>(alice_after - alice_before));
    EXPECT_GT(alice_after - alice_before, 294'000u);
    EXPECT_LT(alice_after - alice_before, CHANNEL_SATS);
    // Bob's own output went to Alice: his wallet got nothing back from the channel.
    EXPECT_EQ(onchain_sats(bob), 0u);
}

TEST_F(ForceCloseOnRegtest, ANodeRestoredFromAnOldBackupGetsItsMoneyBackWhenThePeerCloses) {
    open_ready_channel(100'000'000);
    test::TempFolder backup;
    ASSERT_NO_FATAL_FAILURE(back_up_bob_then_pay_alice(backup, 60'000'000));

    // Bob's disk dies; he restores last week's backup of his store. On reconnecting, Alice proves
    // his state is old: he must not broadcast it (it is revoked), and Alice closes with hers.
    restore_bob(backup);
    start(bob);
    auto lost = channel_when(bob, [](const auto& c) { return c.state == "data_loss"; }, 30s);
    ASSERT_TRUE(lost) << "the lost state was not noticed";
    auto refused = bob->force_close_channel(lost->user_channel_id, alice->node_id());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("latest state was lost"), std::string::npos) << refused.error().message;
    ASSERT_TRUE(commitment_out(alice)) << "the peer did not close";

    // Alice's commitment pays Bob's 40 000 sat to his payment key: he takes them after a block.
    chain.mine(1);
    ASSERT_TRUE(closing_when(bob, "waits to confirm")) << "Bob did not take his output";
    chain.mine(6);
    EXPECT_TRUE(no_channels(bob));
    const std::uint64_t bob_after = onchain_sats(bob);
    std::printf("restored from an old backup: bob had 40000 sat in the channel and got %llu back\n",
                static_cast<unsigned long long>(bob_after));
    EXPECT_GT(bob_after, 39'000u);
    EXPECT_LT(bob_after, 40'000u);
}

}  // namespace
}  // namespace ln
