// Two of our nodes open, use and close channels on the regtest chain: real funding transactions
// from the wallet, real confirmations, cooperative closes whose money lands back on-chain, a
// restart in the middle of an open, and the errors a user meets.
#include "regtest_nodes.hpp"

namespace ln {
namespace {

using namespace std::chrono_literals;

class ChannelsOnRegtest : public test::NodesOnRegtest {};

TEST_F(ChannelsOnRegtest, OpenConfirmAndCloseCooperatively) {
    start(alice);
    start(bob);
    fund(alice, 1'000'000);

    auto id = alice->open_channel(bob->node_id(), bob.address(), 300'000, 20'000'000);
    ASSERT_TRUE(id) << id.error().message;
    auto waiting = channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->user_channel_id, *id);
    EXPECT_EQ(waiting->channel_type, "anchors_zero_fee_htlc_tx");  // we propose anchors; both offer them
    EXPECT_EQ(waiting->confirmations_required, 3u);
    EXPECT_TRUE(waiting->is_outbound);
    // The funding left the wallet: its change is spendable, the channel is ours on the Lightning side.
    ASSERT_TRUE(alice->sync_wallets());
    EXPECT_LT(alice->list_balances()->total_onchain_sats, 700'000u);
    auto theirs = channel_when(bob, [](const auto& c) { return c.state == "awaiting_confirmation"; });
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(theirs->is_outbound);
    EXPECT_EQ(theirs->balance_msat, 20'000'000u);

    chain.mine(2);
    auto not_yet = channel_when(alice, [](const auto& c) { return c.confirmations == 2u; });
    ASSERT_TRUE(not_yet);
    EXPECT_FALSE(not_yet->is_channel_ready);
    chain.mine(1);
    auto ready = channel_when(alice, [](const auto& c) { return c.is_usable; });
    ASSERT_TRUE(ready) << "the channel never became usable";
    EXPECT_TRUE(ready->short_channel_id.has_value());
    EXPECT_GT(ready->outbound_capacity_msat, 250'000'000u);
    EXPECT_EQ(alice->list_balances()->total_lightning_sats, 280'000u);
    auto bob_ready = channel_when(bob, [](const auto& c) { return c.is_usable; });
    ASSERT_TRUE(bob_ready);
    EXPECT_EQ(bob_ready->short_channel_id, ready->short_channel_id);

    // The fundee closes; the funder pays the fee.
    auto closed = bob->close_channel(bob_ready->user_channel_id, alice->node_id());
    ASSERT_TRUE(closed) << closed.error().message;
    ASSERT_TRUE(channel_when(bob, [](const auto& c) { return c.state == "closing_broadcast"; }));
    chain.mine(1);
    EXPECT_TRUE(no_channels(alice));
    EXPECT_TRUE(no_channels(bob));
    ASSERT_TRUE(bob->sync_wallets());
    EXPECT_EQ(bob->list_balances()->total_onchain_sats, 20'000u);
    ASSERT_TRUE(alice->sync_wallets());
    EXPECT_GT(alice->list_balances()->total_onchain_sats, 970'000u);
    EXPECT_EQ(alice->list_balances()->total_lightning_sats, 0u);
}

TEST_F(ChannelsOnRegtest, APublicChannelSurvivesARestartOfTheFundeeMidOpen) {
    start(alice);
    start(bob);
    fund(bob, 500'000);
    auto id = bob->open_announced_channel(alice->node_id(), alice.address(), 200'000);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; }));

    start(alice);  // stopped and rebuilt from its store
    auto reloaded = channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; });
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->confirmations_required, 6u);
    EXPECT_TRUE(reloaded->is_announced);
    chain.mine(6);
    auto ready = channel_when(alice, [](const auto& c) { return c.is_usable; }, 30s);
    ASSERT_TRUE(ready) << "the channel never became usable after the restart";

    // The funder closes this time.
    auto mine = channel_when(bob, [](const auto& c) { return c.is_usable; });
    ASSERT_TRUE(mine);
    ASSERT_TRUE(bob->close_channel(*id, alice->node_id()));
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "closing_broadcast"; }));
    chain.mine(1);
    EXPECT_TRUE(no_channels(alice));
    EXPECT_TRUE(no_channels(bob));
    ASSERT_TRUE(bob->sync_wallets());
    EXPECT_GT(bob->list_balances()->total_onchain_sats, 490'000u);
}

TEST_F(ChannelsOnRegtest, ErrorsSayWhatIsWrong) {
    start(alice);
    start(bob);
    auto tiny = alice->open_channel(bob->node_id(), bob.address(), 5'000);
    ASSERT_FALSE(tiny);
    EXPECT_NE(tiny.error().message.find("a channel must hold between"), std::string::npos) << tiny.error().message;
    auto broke = alice->open_channel(bob->node_id(), bob.address(), 100'000);
    ASSERT_FALSE(broke);
    EXPECT_NE(broke.error().message.find("insufficient funds for a channel of 100000 sat"), std::string::npos)
        << broke.error().message;
    // The peer heard of the failed open and forgot it too.
    EXPECT_TRUE(no_channels(bob));
    EXPECT_TRUE(alice->list_channels()->empty());
    UserChannelId unknown{};
    auto close = alice->close_channel(unknown, bob->node_id());
    ASSERT_FALSE(close);
    EXPECT_NE(close.error().message.find("unknown channel"), std::string::npos);
    auto force = alice->force_close_channel(unknown, bob->node_id());
    ASSERT_FALSE(force);
    EXPECT_NE(force.error().message.find("unknown channel"), std::string::npos);
}

}  // namespace
}  // namespace ln
