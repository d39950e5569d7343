// Payments that cross other nodes, all ours, on the regtest chain: Alice pays Carol through Bob,
// whose private channel to Carol Alice learns from the invoice's route hint, but not above her fee
// limit; Bob earns exactly his fee; a hop without the liquidity fails, the failure is pinned on it and another path is
// taken; a payment no single path carries goes in two parts; a payment nothing can carry fails
// with its reason in words.
#include "regtest_nodes.hpp"

#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"

namespace ln {
namespace {

using namespace std::chrono_literals;

class MultiHopOnRegtest : public test::NodesOnRegtest {
protected:
    void open(test::TestNode& from, test::TestNode& to, std::uint64_t sats, std::uint64_t push_msat = 0) {
        auto id = from->open_channel(to->node_id(), to.address(), sats, push_msat);
        ASSERT_TRUE(id) << id.error().message;
    }

    static std::size_t usable(test::TestNode& n) {
        std::size_t count = 0;
        for (const auto& c : n->list_channels().value_or(std::vector<ChannelDetails>{})) count += c.is_usable ? 1 : 0;
        return count;
    }

    //! Mines a block at a time until every node has its expected number of usable channels.
    void confirm(const std::vector<std::pair<test::TestNode*, std::size_t>>& expected) {
        const auto all = [&] {
            for (const auto& [n, count] : expected)
                if (usable(*n) != count) return false;
            return true;
        };
        for (int i = 0; i < 8 && !all(); ++i) {
            chain.mine(1);
            test::eventually(all, 4s);
        }
        ASSERT_TRUE(all());
    }

    static std::optional<ChannelDetails> channel_with(test::TestNode& n, test::TestNode& peer) {
        for (const auto& c : n->list_channels().value_or(std::vector<ChannelDetails>{}))
            if (c.counterparty_node_id == peer->node_id()) return c;
        return std::nullopt;
    }

    static std::string invoice(test::TestNode& n, std::uint64_t msat) {
        auto text = n->bolt11_receive(msat, "multi-hop", 3600);
        EXPECT_TRUE(text) << text.error().message;
        return text.value_or("");
    }

    static std::optional<PaymentDetails> pay(test::TestNode& payer, const std::string& text) {
        auto id = payer->bolt11_send(text);
        EXPECT_TRUE(id) << id.error().message;
        if (!id) return std::nullopt;
        return test::settled_payment(*payer.node, *id, PaymentDirection::Outbound, 60s);
    }

    static std::string short_id(test::TestNode& n) { return hex::encode(std::span(n->node_id().bytes()).first(8)) + "…"; }

    test::TestNode carol;
    test::TestNode dave;
};

// Bob's default policy: 1000 msat plus 100 millionths of what he forwards.
std::uint64_t bob_fee(std::uint64_t msat) { return 1'000 + msat * 100 / 1'000'000; }

TEST_F(MultiHopOnRegtest, PaysThroughBobWhoEarnsHisFeeAndAFailureAtBobIsExplained) {
    start(alice);
    start(bob);
    start(carol);
    fund(alice, 1'000'000);
    fund(bob, 1'000'000);
    open(alice, bob, 500'000);
    open(bob, carol, 300'000);
    confirm({{&alice, 1}, {&bob, 2}, {&carol, 1}});

    const auto text = invoice(carol, 100'000'000);
    const auto hints = invoice::decode(text).value().route_hints;
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0][0].node_id, bob->node_id().bytes());

    // Bob's fee through the hint is 11 sat: a limit of 10 sat refuses the payment before anything
    // leaves Alice; her default limit (5 sat + 1 %) lets it through.
    alice.fee_limit = RoutingFeeLimit{10'000, 0};
    start(alice);
    confirm({{&alice, 1}, {&bob, 2}, {&carol, 1}});
    // Usable after the reconnection, the channel may come before the node's first look at the tip.
    std::expected<std::array<std::uint8_t, 32>, PaymentFailure> refused = std::unexpected(PaymentFailure{});
    test::eventually(
        [&] {
            refused = alice->bolt11_send(text);
            return refused || refused.error().kind != PaymentFailureKind::ChainTipUnknown;
        },
        10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "no route within the fee limit of 10 sat: the cheapest route found needs 11 sat in fees");
    EXPECT_EQ(refused.error().kind, PaymentFailureKind::AboveFeeLimit);
    EXPECT_EQ(refused.error().amount_msat, 10'000u);
    EXPECT_EQ(refused.error().needed_msat, 11'000u);
    alice.fee_limit.reset();
    start(alice);
    confirm({{&alice, 1}, {&bob, 2}, {&carol, 1}});

    const auto from_alice = channel_with(bob, alice)->balance_msat;
    const auto to_carol = channel_with(bob, carol)->balance_msat;
    auto sent = pay(alice, text);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("");
    EXPECT_EQ(sent->fee_paid_msat, bob_fee(100'000'000));
    EXPECT_EQ(test::settled_payment(*carol.node, sent->id, PaymentDirection::Inbound)->amount_msat, 100'000'000u);
    // Bob took in the amount and his fee from Alice and passed the amount on to Carol.
    EXPECT_TRUE(test::eventually(
        [&] {
            return channel_with(bob, alice)->balance_msat == from_alice + 100'000'000 + bob_fee(100'000'000) &&
                   channel_with(bob, carol)->balance_msat == to_carol - 100'000'000;
        },
        10s));

    // Bob has about 197 000 sat left towards Carol: 250 000 cannot pass, and no other way exists.
    auto failed = pay(alice, invoice(carol, 250'000'000));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, PaymentStatus::Failed);
    EXPECT_EQ(failed->failure_reason,
              "no route to the payee: no path has the capacity for the amount within the fee and time limits "
              "after 1 attempt; last failure: temporary_channel_failure at hop 1 of 2 (node " +
                  short_id(bob) + ")");
    EXPECT_EQ(channel_with(bob, carol)->balance_msat, to_carol - 100'000'000);
}

TEST_F(MultiHopOnRegtest, TwoPathsCarryInPartsWhatNeitherCarriesAlone) {
    start(alice);
    start(bob);
    start(carol);
    start(dave);
    fund(alice, 1'000'000);
    fund(bob, 1'000'000);
    fund(dave, 1'000'000);
    open(alice, bob, 200'000);
    open(alice, dave, 200'000);
    open(bob, carol, 300'000);
    open(dave, carol, 300'000);
    confirm({{&alice, 2}, {&bob, 2}, {&carol, 2}, {&dave, 2}});

    // Each of Alice's channels can send a little under 200 000 sat: 300 000 needs both.
    auto sent = pay(alice, invoice(carol, 300'000'000));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("");
    EXPECT_EQ(sent->fee_paid_msat, 2 * bob_fee(150'000'000));
    auto received = test::settled_payment(*carol.node, sent->id, PaymentDirection::Inbound);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->amount_msat, 300'000'000u);
    // The payer hears of the preimage before Carol's last commitments are signed: wait for them.
    EXPECT_TRUE(test::eventually(
        [&] { return channel_with(carol, bob)->balance_msat + channel_with(carol, dave)->balance_msat == 300'000'000u; },
        10s));
}

}  // namespace
}  // namespace ln
