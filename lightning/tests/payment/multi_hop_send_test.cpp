// Our sender against whole nodes in memory (see node_network.hpp): Alice pays Carol, reachable
// only through Bob or Dave by the invoice's route hints. A hop without the liquidity fails, the
// failure is pinned on it, and the next attempt takes the other way; an attempt limit ends the
// payment with the last failure in words; a hint whose fee is too low is corrected by the
// channel_update the hop signs; a payment neither way carries alone goes in two parts.
#include "node_network.hpp"

#include "encoding/hex.hpp"

#include <gtest/gtest.h>

namespace ln::payment {
namespace {

using test::MemoryNode;
using test::NodeNetwork;

// Distinct last bytes: the test's channel ids are made from them.
constexpr std::uint64_t AB_SCID = (std::uint64_t{500} << 40) | (std::uint64_t{1} << 16) | 1;
constexpr std::uint64_t AD_SCID = (std::uint64_t{500} << 40) | (std::uint64_t{2} << 16) | 2;
constexpr std::uint64_t BC_SCID = (std::uint64_t{501} << 40) | (std::uint64_t{1} << 16) | 3;
constexpr std::uint64_t DC_SCID = (std::uint64_t{501} << 40) | (std::uint64_t{2} << 16) | 4;
constexpr std::uint32_t HEIGHT = 500;

// Every node's default policy: 1000 msat plus 100 millionths, 72 blocks.
std::uint64_t default_fee(std::uint64_t msat) { return 1'000 + msat * 100 / 1'000'000; }

invoice::RouteHop hop(MemoryNode& from, std::uint64_t scid, std::uint32_t base, std::uint32_t ppm) {
    return invoice::RouteHop{from.id().bytes(), scid, base, ppm, 72};
}

//! Alice has channels to Bob and Dave; Bob and Dave have channels to Carol, each of
//! `to_carol_sat`, funded by Carol on Bob's side when `bob_is_empty` (he cannot pass anything on).
struct Diamond {
    NodeNetwork net;
    MemoryNode& alice = net.add("alice", 0x0a, 0xa1);
    MemoryNode& bob = net.add("bob", 0x0b, 0xb0);
    MemoryNode& carol = net.add("carol", 0x0c, 0xc0);
    MemoryNode& dave = net.add("dave", 0x0d, 0xd0);
    channel::UserChannelId alice_bob{}, bob_alice{}, alice_dave{}, dave_alice{}, bob_carol{}, carol_bob{},
        dave_carol{}, carol_dave{};

    Diamond(std::uint64_t alice_sat, std::uint64_t to_carol_sat, bool bob_is_empty, RetryLimits limits = {},
            ForwardPolicy bobs_policy = {}) {
        std::tie(alice_bob, bob_alice) = net.open(alice, 0, bob, 0, AB_SCID, alice_sat);
        std::tie(alice_dave, dave_alice) = net.open(alice, 1, dave, 0, AD_SCID, alice_sat);
        if (bob_is_empty) {
            std::tie(carol_bob, bob_carol) = net.open(carol, 0, bob, 1, BC_SCID, to_carol_sat);
        } else {
            std::tie(bob_carol, carol_bob) = net.open(bob, 1, carol, 0, BC_SCID, to_carol_sat);
        }
        std::tie(dave_carol, carol_dave) = net.open(dave, 1, carol, 1, DC_SCID, to_carol_sat);
        alice.retry_limits = limits;
        bob.forward_policy = bobs_policy;
        for (auto* n : {&alice, &bob, &carol, &dave}) n->start();
        net.connect(alice, bob);
        net.connect(alice, dave);
        net.connect(bob, carol);
        net.connect(dave, carol);
        net.pump();
    }

    std::optional<PaymentDetails> pay(const invoice::InboundPayment& invoice) {
        auto sent = alice.payments->send(invoice.bolt11, std::nullopt, HEIGHT);
        EXPECT_TRUE(sent) << sent.error().message;
        net.pump();
        return test::payment_of(alice, invoice.payment_hash, PaymentDirection::Outbound);
    }

    std::string bob_text() const { return hex::encode(std::span(bob.id().bytes()).first(8)) + "…"; }

    void expect_no_htlcs() {
        for (auto* n : {&alice, &bob, &carol, &dave})
            for (const auto& c : n->channels->list()) {
                const auto& s = n->channel(c.user_channel_id);
                EXPECT_TRUE(s.local.htlcs.empty() && s.remote.htlcs.empty()) << n->name << ": HTLCs left";
            }
    }
};

TEST(MultiHopSend, AFailureAtBobIsAvoidedAndDaveCarriesThePayment) {
    Diamond d(1'000'000, 1'000'000, /*bob_is_empty=*/true);
    // Dave's hint asks more than Bob's, so Bob's way is tried first.
    const auto invoice = test::invoice_of(d.carol, 2'000'000, d.net.now,
                                          {{hop(d.bob, BC_SCID, 1'000, 100)}, {hop(d.dave, DC_SCID, 5'000, 100)}});
    const auto bob_before = d.bob.balance(d.bob_alice);
    auto sent = d.pay(invoice);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("");
    EXPECT_EQ(sent->fee_paid_msat, 5'000 + 2'000'000 * 100 / 1'000'000);
    EXPECT_EQ(test::payment_of(d.carol, invoice.payment_hash, PaymentDirection::Inbound)->amount_msat, 2'000'000u);
    EXPECT_EQ(d.bob.balance(d.bob_alice), bob_before);  // Bob's attempt came back whole
    d.expect_no_htlcs();
}

TEST(MultiHopSend, TheAttemptLimitEndsThePaymentWithTheLastFailure) {
    RetryLimits one;
    one.max_attempts = 1;
    Diamond d(1'000'000, 1'000'000, /*bob_is_empty=*/true, one);
    const auto invoice = test::invoice_of(d.carol, 2'000'000, d.net.now,
                                          {{hop(d.bob, BC_SCID, 1'000, 100)}, {hop(d.dave, DC_SCID, 5'000, 100)}});
    auto sent = d.pay(invoice);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, PaymentStatus::Failed);
    EXPECT_EQ(sent->failure_reason, "the payment timed out after 1 attempt; last failure: temporary_channel_failure "
                                    "at hop 1 of 2 (node " + d.bob_text() + ")");
    d.expect_no_htlcs();
}

TEST(MultiHopSend, AHintWithTooLowAFeeIsCorrectedByTheHopsSignedUpdate) {
    Diamond d(1'000'000, 1'000'000, /*bob_is_empty=*/false);
    const auto invoice = test::invoice_of(d.carol, 2'000'000, d.net.now, {{hop(d.bob, BC_SCID, 0, 0)}});
    auto sent = d.pay(invoice);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("");
    EXPECT_EQ(sent->fee_paid_msat, default_fee(2'000'000));
    d.expect_no_htlcs();
}

// The fee limit (5 sat + 1 %: 25 000 msat on 2 000 000) holds for what a hint asks and for what
// the hop's signed update says when the hint was too low.
TEST(MultiHopSend, NoRouteDearerThanTheFeeLimitIsTaken) {
    {
        // Alice's channels could carry even that fee.
        Diamond d(5'000'000, 1'000'000, /*bob_is_empty=*/false);
        const auto invoice =
            test::invoice_of(d.carol, 2'000'000, d.net.now, {{hop(d.bob, BC_SCID, UINT32_MAX, 0)}});
        auto sent = d.alice.payments->send(invoice.bolt11, std::nullopt, HEIGHT);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message,
                  "no route within the fee limit of 25 sat: the cheapest route found needs 4294967.295 sat in fees");
        d.net.pump();
        EXPECT_FALSE(test::payment_of(d.alice, invoice.payment_hash, PaymentDirection::Outbound));
        d.expect_no_htlcs();
    }
    {
        ForwardPolicy dear;
        dear.fee_base_msat = 30'000;
        Diamond d(1'000'000, 1'000'000, /*bob_is_empty=*/false, {}, dear);
        const auto bob_before = d.bob.balance(d.bob_alice);
        const auto invoice = test::invoice_of(d.carol, 2'000'000, d.net.now, {{hop(d.bob, BC_SCID, 0, 0)}});
        auto sent = d.pay(invoice);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, PaymentStatus::Failed);
        EXPECT_TRUE(sent->failure_reason.value_or("").starts_with(
            "no route within the fee limit of 25 sat: the cheapest route found needs 30.2 sat in fees after 1 "
            "attempt; last failure: fee_insufficient"))
            << sent->failure_reason.value_or("");
        EXPECT_EQ(d.bob.balance(d.bob_alice), bob_before);
        d.expect_no_htlcs();
    }
}

TEST(MultiHopSend, WhatNeitherWayCarriesAloneGoesInTwoParts) {
    // Each of Alice's channels can send a little under 200 000 sat; Carol's invoice asks 300 000.
    Diamond d(200'000, 1'000'000, /*bob_is_empty=*/false);
    const auto invoice = test::invoice_of(d.carol, 300'000'000, d.net.now,
                                          {{hop(d.bob, BC_SCID, 1'000, 100)}, {hop(d.dave, DC_SCID, 1'000, 100)}});
    auto sent = d.pay(invoice);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("");
    EXPECT_EQ(sent->fee_paid_msat, 2 * default_fee(150'000'000));
    auto received = test::payment_of(d.carol, invoice.payment_hash, PaymentDirection::Inbound);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->amount_msat, 300'000'000u);
    d.expect_no_htlcs();
}

TEST(MultiHopSend, NothingCanCarryItAndTheReasonSaysSo) {
    Diamond d(1'000'000, 1'000'000, /*bob_is_empty=*/true);
    // Only Bob's way is hinted, and Bob has nothing towards Carol.
    const auto invoice = test::invoice_of(d.carol, 2'000'000, d.net.now, {{hop(d.bob, BC_SCID, 1'000, 100)}});
    auto sent = d.pay(invoice);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, PaymentStatus::Failed);
    EXPECT_EQ(sent->failure_reason,
              "no route to the payee: no path has the capacity for the amount within the fee and time limits after 1 "
              "attempt; last failure: temporary_channel_failure at hop 1 of 2 (node " + d.bob_text() + ")");
}

}  // namespace
}  // namespace ln::payment
