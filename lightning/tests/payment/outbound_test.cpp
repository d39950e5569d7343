// Paying an invoice: what amount a payment sends, what each hop of its onion is told, and the
// session key the sender can derive again to read a failure.
#include "payment/outbound.hpp"

#include "onion/sphinx.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ln::payment {
namespace {

// Exercises the sender's building blocks directly, with fixed keys and a fixed clock instead of
// running nodes. The amount tests start from a payable invoice and context and alter them before
// calling payable_amount. The onion test turns a hand-written route into hop payloads, wraps them,
// then peels the packet in route order, feeding each peeled remainder to the next node's key.
// Nodes are told apart by the byte that fills their private key, so the same byte must be used
// where a route names a node and where that node peels.
crypto::PrivateKey key(std::uint8_t byte) { return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value(); }

// An invoice that passes the checks as it stands: it runs out at 1'000 + 600 = 1'600 and the clock
// reads 1'200, both sides are on regtest, and payee key 2 differs from own key 1. Changing these
// values shifts the limits the refusal cases rely on.
struct Fixture {
    invoice::Invoice invoice;
    SendContext context;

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
    }
};

TEST(PayableAmount, IsTheInvoicesOrMoreIfThePayerChooses) {
    Fixture f;
    EXPECT_EQ(payable_amount(f.invoice, std::nullopt, f.context).value(), 40'000u);
    EXPECT_EQ(payable_amount(f.invoice, 45'000, f.context).value(), 45'000u);
    // A failed payment may be tried again.
    f.context.earlier = PaymentStatus::Failed;
    EXPECT_TRUE(payable_amount(f.invoice, std::nullopt, f.context));
}

TEST(PayableAmount, RefusesWhatCannotBePaid) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::optional<std::uint64_t> amount;
        const char* error;
    };
    // Each entry breaks one condition, so the exact message shows which check refused. An amount
    // of {} means the payer named none, while 0 is a named amount. Zero is also below the
    // invoice's 40'000, so its expected message requires the zero check to win over the
    // comparison. The expiry case sits one second past 1'600.
    const std::vector<Case> cases = {
        {"another network", [](Fixture& f) { f.invoice.network = Network::Testnet; }, {},
         "the invoice is for testnet, this node is on regtest"},
        {"our own", [](Fixture& f) { f.invoice.payee = f.context.own_node_id; }, {}, "the invoice is this node's own"},
        {"expired", [](Fixture& f) { f.context.now_unix = 1'601; }, {}, "the invoice has expired"},
        {"paid", [](Fixture& f) { f.context.earlier = PaymentStatus::Succeeded; }, {},
         "the invoice is already paid"},
        {"in flight", [](Fixture& f) { f.context.earlier = PaymentStatus::Pending; }, {},
         "the invoice is already being paid"},
        {"no amount anywhere", [](Fixture& f) { f.invoice.amount_msat.reset(); }, {},
         "the invoice has no amount: say how much to pay"},
        {"zero", [](Fixture&) {}, 0, "the amount must be at least 1 millisatoshi"},
        {"below the invoice", [](Fixture&) {}, 39'999, "the amount of 39999 msat is below the invoice's 40000 msat"},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps one change from leaking into the next.
        Fixture f;
        c.change(f);
        auto amount = payable_amount(f.invoice, c.amount, f.context);
        ASSERT_FALSE(amount) << c.name;
        EXPECT_EQ(amount.error().message, c.error) << c.name;
    }
}

// Every hop peels its layer and finds what it must do: the forwarding hops the next channel,
// amount and expiry; the payee the amount, expiry, the invoice's secret and the whole total.
TEST(OnionHops, TellEachHopWhatTheRouteAsksOfIt) {
    Fixture f;
    f.invoice.metadata = std::vector<std::uint8_t>{0xab, 0xcd};
    routing::Route route;
    // Amount and expiry are what arrives at that hop, and the last number is the drop in amount
    // from the hop before: 41'130 - 40'010 = 1'120, then 40'010 - 40'000 = 10.
    route.hops = {{key(3).public_key().bytes(), 0x0101, 41'130, 800, 0},
                  {key(4).public_key().bytes(), 0x0202, 40'010, 760, 1'120},
                  {key(2).public_key().bytes(), 0x0303, 40'000, 743, 10}};
    // The total exceeds the 40'000 this route delivers, as when a payment is split, so the payee's
    // two amounts can't be confused.
    auto hops = onion_hops(route, f.invoice, 70'000);
    ASSERT_TRUE(hops) << hops.error().message;
    crypto::Bytes32 hash{};
    hash.fill(0x77);
    auto built = onion::build_onion(*hops, key(9), hash);
    ASSERT_TRUE(built) << built.error().message;

    onion::OnionBytes packet = built->packet;
    // Must follow the order of route.hops, since a layer opens only with the key it was built for.
    const std::vector<std::uint8_t> node_keys = {3, 4, 2};
    for (std::size_t i = 0; i < node_keys.size(); ++i) {
        // The hash given here must equal the one the onion was built with, because it is
        // authenticated with every layer.
        auto peeled = onion::peel_onion(onion::OnionView(packet.data(), packet.size()), key(node_keys[i]), hash);
        ASSERT_TRUE(peeled) << i;
        auto payload = onion::parse_hop_payload(peeled->payload, peeled->is_final());
        ASSERT_TRUE(payload) << i;
        if (i + 1 < node_keys.size()) {
            const auto& forward = std::get<onion::ForwardPayload>(*payload);
            // A forwarding hop is told the values of the hop after it: node 3 reads 40'010, 760
            // and channel 0x0202, not its own 41'130 and 800.
            EXPECT_EQ(forward, (onion::ForwardPayload{route.hops[i + 1].amount_msat, route.hops[i + 1].cltv_expiry,
                                                      route.hops[i + 1].short_channel_id}));
            packet = *peeled->next_packet;
        } else {
            const auto& final_payload = std::get<onion::FinalPayload>(*payload);
            EXPECT_EQ(final_payload.amt_to_forward, 40'000u);
            EXPECT_EQ(final_payload.outgoing_cltv_value, 743u);
            EXPECT_EQ(final_payload.total_msat(), 70'000u);
            EXPECT_EQ(final_payload.payment_data->payment_secret, f.invoice.payment_secret);
            EXPECT_EQ(final_payload.payment_metadata, f.invoice.metadata);
        }
    }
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
    // For the first hop the session key is not yet blinded, so its shared secret is a plain ECDH,
    // which the payee can compute from its own key and the session's public key.
    auto secrets = onion::route_secrets(std::vector{payee.public_key()}, k);
    ASSERT_TRUE(secrets);
    EXPECT_EQ((*secrets)[0], k.ecdh(payee.public_key()));
}

}  // namespace
}  // namespace ln::payment
