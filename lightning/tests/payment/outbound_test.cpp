// Paying over our own channels: the channel and amounts a payment gets, what the payee's onion
// says, and the session key the sender can derive again to read a failure.
#include "payment/outbound.hpp"

#include "onion/sphinx.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ln::payment {
namespace {

crypto::PrivateKey key(std::uint8_t byte) { return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value(); }

struct Fixture {
    invoice::Invoice invoice;
    SendContext context;
    std::vector<ChannelDetails> channels;

    Fixture() {
        invoice.network = Network::Regtest;
        invoice.amount_msat = 40'000;
        invoice.timestamp = 1'000;
        invoice.expiry = 600;
        invoice.min_final_cltv_expiry = 40;
        invoice.payment_secret.fill(0x55);
        invoice.payee = key(2).public_key();
        context.network = Network::Regtest;
        context.own_node_id = key(1).public_key();
        context.now_unix = 1'200;
        context.block_height = 700;
        channels.push_back(channel(key(2).public_key(), 0x01, true, 50'000));
        channels.push_back(channel(key(2).public_key(), 0x02, true, 90'000));
        channels.push_back(channel(key(2).public_key(), 0x03, false, 500'000));
        channels.push_back(channel(key(3).public_key(), 0x04, true, 900'000));
    }
    static ChannelDetails channel(const crypto::PublicKey& peer, std::uint8_t id, bool usable, std::uint64_t outbound) {
        ChannelDetails c;
        c.user_channel_id.fill(id);
        c.counterparty_node_id = peer;
        c.is_usable = usable;
        c.outbound_capacity_msat = outbound;
        return c;
    }
};

TEST(OneHopPlan, UsesTheUsableChannelWithTheMostToSendAndTellsThePayeeWhatToExpect) {
    Fixture f;
    auto plan = plan_one_hop(f.invoice, std::nullopt, f.context, f.channels);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->channel, f.channels[1].user_channel_id);  // not the offline one with more
    EXPECT_EQ(plan->amount_msat, 40'000u);
    EXPECT_EQ(plan->cltv_expiry, 700u + 40 + FINAL_CLTV_SLACK);
    EXPECT_EQ(plan->payload.amt_to_forward, 40'000u);
    EXPECT_EQ(plan->payload.outgoing_cltv_value, plan->cltv_expiry);
    ASSERT_TRUE(plan->payload.payment_data);
    EXPECT_EQ(plan->payload.payment_data->payment_secret, f.invoice.payment_secret);
    EXPECT_EQ(plan->payload.payment_data->total_msat, 40'000u);

    // More than the invoice asks is the payer's choice, and the onion says so.
    auto more = plan_one_hop(f.invoice, 45'000, f.context, f.channels);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->payload.payment_data->total_msat, 45'000u);
}

TEST(OneHopPlan, RefusesWhatCannotBePaid) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::optional<std::uint64_t> amount;
        const char* error_start;
    };
    const std::vector<Case> cases = {
        {"another network", [](Fixture& f) { f.invoice.network = Network::Testnet; }, {},
         "the invoice is for testnet, this node is on regtest"},
        {"our own", [](Fixture& f) { f.invoice.payee = f.context.own_node_id; }, {}, "the invoice is this node's own"},
        {"expired", [](Fixture& f) { f.context.now_unix = 1'601; }, {}, "the invoice has expired"},
        {"paid", [](Fixture& f) { f.context.earlier = store::PaymentStatusCode::Succeeded; }, {},
         "the invoice is already paid"},
        {"in flight", [](Fixture& f) { f.context.earlier = store::PaymentStatusCode::Pending; }, {},
         "the invoice is already being paid"},
        {"no amount anywhere", [](Fixture& f) { f.invoice.amount_msat.reset(); }, {}, "the invoice has no amount"},
        {"zero", [](Fixture&) {}, 0, "the amount must be at least 1 millisatoshi"},
        {"below the invoice", [](Fixture&) {}, 39'999, "the amount of 39999 msat is below the invoice's 40000 msat"},
        {"more than the channels hold", [](Fixture&) {}, 90'001,
         "the amount of 90001 msat is more than we can send: 90000 msat is spendable"},
        {"no channel with the payee", [](Fixture& f) { f.invoice.payee = key(9).public_key(); }, {},
         "no route to the payee: we have no channel with"},
        {"channels with the payee all unusable",
         [](Fixture& f) {
             for (auto& c : f.channels) c.is_usable = false;
         },
         {}, "no route to the payee: our channel with"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.change(f);
        auto plan = plan_one_hop(f.invoice, c.amount, f.context, f.channels);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().message.rfind(c.error_start, 0), 0u) << c.name << ": " << plan.error().message;
    }
    // A failed payment may be tried again.
    Fixture f;
    f.context.earlier = store::PaymentStatusCode::Failed;
    EXPECT_TRUE(plan_one_hop(f.invoice, std::nullopt, f.context, f.channels));
}

TEST(OnionSessionKey, IsTheSameForTheSameHtlcAndDiffersOtherwise) {
    const auto node = key(7);
    crypto::Bytes32 hash{};
    hash.fill(0x11);
    const std::vector<std::uint8_t> channel(16, 0x22);
    const auto k = onion_session_key(node, hash, channel, 5);
    EXPECT_EQ(k.public_key(), onion_session_key(node, hash, channel, 5).public_key());
    EXPECT_NE(k.public_key(), onion_session_key(node, hash, channel, 6).public_key());
    EXPECT_NE(k.public_key(), onion_session_key(key(8), hash, channel, 5).public_key());
    // What the sender computes again gives the secret the payee shares.
    const auto payee = key(2);
    auto secrets = onion::route_secrets(std::vector{payee.public_key()}, k);
    ASSERT_TRUE(secrets);
    EXPECT_EQ((*secrets)[0], k.ecdh(payee.public_key()));
}

}  // namespace
}  // namespace ln::payment
