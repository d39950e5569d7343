// Payments through a middle node and multi-part payments to us, on whole nodes in memory (their
// stores, channel managers and payment layers; see node_network.hpp): a forward fulfilled and
// failed (the payer reads who failed), the middle node's refusals, crashes at each step of a
// forward, and parts held until they add up (also when several arrive in one commitment), timed
// out, held across a restart, and one lost on the chain.
#include "node_network.hpp"

#include "gossip/own_channel_update.hpp"
#include "payment/route_hints.hpp"

#include <gtest/gtest.h>

namespace ln::payment {
namespace {

using test::Hop;
using test::MemoryNode;
using test::NodeNetwork;

constexpr std::uint64_t AB_SCID = (std::uint64_t{500} << 40) | (std::uint64_t{1} << 16) | 1;
constexpr std::uint64_t BC_SCID = (std::uint64_t{501} << 40) | (std::uint64_t{2} << 16) | 0;
constexpr std::uint64_t AMOUNT = 2'000'000;
constexpr std::uint64_t FEE = 1'000 + AMOUNT * 100 / 1'000'000;  // our default policy
constexpr std::uint32_t FINAL_CLTV = 600;

//! Alice — Bob — Carol, each channel 1 000 000 sat funded by its first node.
struct ThreeNodes {
    NodeNetwork net;
    MemoryNode& alice = net.add("alice", 0x0a, 0xa1);
    MemoryNode& bob = net.add("bob", 0x0b, 0xb0);
    MemoryNode& carol = net.add("carol", 0x0c, 0xc0);
    channel::UserChannelId alice_bob{}, bob_alice{}, bob_carol{}, carol_bob{};
    invoice::InboundPayment invoice;

    explicit ThreeNodes(const std::string& bob_crashes_at = "", std::uint64_t bob_carol_sat = 1'000'000) {
        std::tie(alice_bob, bob_alice) = net.open(alice, 0, bob, 0, AB_SCID, 1'000'000);
        std::tie(bob_carol, carol_bob) = net.open(bob, 1, carol, 0, BC_SCID, bob_carol_sat);
        for (auto* n : {&alice, &bob, &carol}) n->start();
        bob.crash_at = bob_crashes_at;
        net.connect(alice, bob);
        net.connect(bob, carol);
        net.pump();
        invoice = test::invoice_of(carol, AMOUNT, net.now);
    }

    //! Alice pays Carol's invoice through Bob, the onion naming Bob's outgoing channel by `scid`.
    void pay(std::uint64_t to_bob_msat, std::uint32_t to_bob_cltv, std::uint64_t scid = BC_SCID,
             std::optional<crypto::Bytes32> secret = std::nullopt) {
        offer(invoice, AMOUNT, to_bob_msat, to_bob_cltv, scid, secret);
        net.pump();
    }

    //! Alice offers Bob an HTLC paying `amount` of `payee_invoice` to Carol; nothing is delivered yet.
    void offer(const invoice::InboundPayment& payee_invoice, std::uint64_t amount, std::uint64_t to_bob_msat,
               std::uint32_t to_bob_cltv, std::uint64_t scid = BC_SCID,
               std::optional<crypto::Bytes32> secret = std::nullopt) {
        onion::ForwardPayload forward{amount, FINAL_CLTV, scid};
        onion::FinalPayload final_payload{
            amount, FINAL_CLTV, onion::PaymentData{secret.value_or(payee_invoice.payment_secret), amount},
            std::nullopt};
        std::vector<Hop> hops{{bob.id(), onion::encode_hop_payload(forward)},
                              {carol.id(), onion::encode_hop_payload(final_payload)}};
        auto sent =
            test::send_over(alice, alice_bob, to_bob_msat, to_bob_cltv, payee_invoice.payment_hash, hops, net.now);
        ASSERT_TRUE(sent) << sent.error().message;
    }

    std::optional<PaymentDetails> sent() { return test::payment_of(alice, invoice.payment_hash, PaymentDirection::Outbound); }
    std::optional<PaymentDetails> received() {
        return test::payment_of(carol, invoice.payment_hash, PaymentDirection::Inbound);
    }
    //! No HTLC is left anywhere and every channel's two sides agree.
    void expect_settled() {
        for (const auto* s : {&alice.channel(alice_bob), &bob.channel(bob_alice), &bob.channel(bob_carol),
                              &carol.channel(carol_bob)}) {
            EXPECT_TRUE(s->local.htlcs.empty() && s->remote.htlcs.empty()) << "HTLCs left";
        }
        EXPECT_EQ(alice.balance(alice_bob), bob.channel(bob_alice).local.remote_msat);
        EXPECT_EQ(bob.balance(bob_carol), carol.channel(carol_bob).local.remote_msat);
        EXPECT_TRUE(bob.store->load_open_forwards().value().empty());
    }
};

TEST(Forwarding, APaymentThroughBobPaysBobExactlyHisFee) {
    ThreeNodes t;
    const auto bob_in = t.bob.balance(t.bob_alice), bob_out = t.bob.balance(t.bob_carol);
    t.pay(AMOUNT + FEE, FINAL_CLTV + 72);
    ASSERT_TRUE(t.sent());
    EXPECT_EQ(t.sent()->status, PaymentStatus::Succeeded) << t.sent()->failure_reason.value_or("");
    ASSERT_TRUE(t.received());
    EXPECT_EQ(t.received()->amount_msat, AMOUNT);
    t.expect_settled();
    EXPECT_EQ(t.bob.balance(t.bob_alice) - bob_in, AMOUNT + FEE);
    EXPECT_EQ(bob_out - t.bob.balance(t.bob_carol), AMOUNT);
    // A forward is not a payment of Bob's: his list stays empty.
    EXPECT_TRUE(t.bob.payments->list().empty());
    // Carol can also be reached by the alias Bob gave her channel.
    EXPECT_NE(t.bob.channels->channel_by_scid(1000 + BC_SCID), nullptr);
}

TEST(Forwarding, PeersOfPrivateChannelsTellEachOtherTheirPolicyForRouteHints) {
    ThreeNodes t;
    // Bob sent Carol his signed update under the alias Carol gave him; she kept it.
    auto stored = t.carol.store->peer_channel_update(t.carol_bob).value();
    ASSERT_TRUE(stored);
    auto update = wire::ChannelUpdate::decode(crypto::ByteView(*stored).subspan(2)).value();
    EXPECT_TRUE(gossip::channel_update_signed_by(update, t.bob.id()));
    EXPECT_EQ(update.short_channel_id, 2000 + BC_SCID);
    EXPECT_EQ(update.htlc_maximum_msat, 1'000'000'000u);
    // Carol's invoices lead payers to her through Bob, under Bob's policy.
    const auto hints = private_route_hints(t.carol.channels->list(), [&](const UserChannelId& id) {
        auto bytes = t.carol.store->peer_channel_update(id).value();
        return bytes ? wire::ChannelUpdate::decode(crypto::ByteView(*bytes).subspan(2)).value()
                     : std::optional<wire::ChannelUpdate>{};
    });
    ASSERT_EQ(hints.size(), 1u);
    ASSERT_EQ(hints[0].size(), 1u);
    EXPECT_TRUE(std::equal(hints[0][0].node_id.begin(), hints[0][0].node_id.end(), t.bob.id().bytes().begin()));
    EXPECT_EQ(hints[0][0].short_channel_id, 1000 + BC_SCID);  // the alias Carol gave: Bob knows it
    EXPECT_EQ(hints[0][0].fee_base_msat, 1000u);
    EXPECT_EQ(hints[0][0].fee_proportional_millionths, 100u);
    EXPECT_EQ(hints[0][0].cltv_expiry_delta, 72);

    // An update for that channel signed by anyone but Bob is not kept.
    gossip::OwnChannelUpdate forged;
    forged.chain_hash = bitcoin::genesis_hash(Network::Regtest);
    forged.short_channel_id = 2000 + BC_SCID;
    forged.timestamp = static_cast<std::uint32_t>(t.net.now + 10);
    forged.peer = t.carol.id();
    forged.fee_base_msat = 1;
    auto bytes = gossip::make_channel_update(forged, t.alice.node_key).encode().value();
    peer::PeerMessage m{t.bob.id(), 0, wire::ChannelUpdate::TYPE, bytes};
    EXPECT_TRUE(t.carol.channels->on_peer_channel_update(m, wire::ChannelUpdate::decode(m.payload()).value()));
    EXPECT_EQ(t.carol.store->peer_channel_update(t.carol_bob).value(), stored);

    // Bob's own update again, as old as the one kept or older, with another fee: not kept either
    // (a peer replaying its updates costs us no store write).
    for (const std::uint32_t age : {0u, 1u}) {
        gossip::OwnChannelUpdate replayed;
        replayed.chain_hash = update.chain_hash;
        replayed.short_channel_id = update.short_channel_id;
        replayed.timestamp = update.timestamp - age;
        replayed.peer = t.carol.id();
        replayed.cltv_expiry_delta = update.cltv_expiry_delta;
        replayed.htlc_maximum_msat = update.htlc_maximum_msat.value_or(0);
        replayed.fee_base_msat = update.fee_base_msat + 1;
        auto again = gossip::make_channel_update(replayed, t.bob.node_key).encode().value();
        peer::PeerMessage resent{t.bob.id(), 0, wire::ChannelUpdate::TYPE, again};
        EXPECT_TRUE(t.carol.channels->on_peer_channel_update(
            resent, wire::ChannelUpdate::decode(resent.payload()).value()));
        EXPECT_EQ(t.carol.store->peer_channel_update(t.carol_bob).value(), stored) << age;
    }
}

TEST(Forwarding, CarolsRefusalComesBackWrappedAndNamesHer) {
    ThreeNodes t;
    crypto::Bytes32 wrong{};
    wrong.fill(0x77);
    t.pay(AMOUNT + FEE, FINAL_CLTV + 72, BC_SCID, wrong);
    ASSERT_TRUE(t.sent());
    EXPECT_EQ(t.sent()->status, PaymentStatus::Failed);
    // Carol's own words, read through Bob's wrapping: what she saw of the HTLC and where.
    EXPECT_EQ(t.sent()->failure_reason.value_or(""),
              "the payee refused the payment: it does not know the payment, or the amount, secret or expiry is not "
              "what its invoice asks (it may be paid already or expired; the payee saw 2000000 msat at block 500) "
              "(incorrect_or_unknown_payment_details)");
    EXPECT_FALSE(t.received());
    t.expect_settled();
}

TEST(Forwarding, BobsRefusalsNameBobAndSayWhy) {
    struct Case {
        const char* name;
        std::uint64_t to_bob_msat;
        std::uint32_t to_bob_cltv;
        std::uint64_t scid;
        const char* failure;
    };
    const Case cases[] = {
        {"one msat short of the fee", AMOUNT + FEE - 1, FINAL_CLTV + 72, BC_SCID, "fee_insufficient"},
        {"one block short of the delay", AMOUNT + FEE, FINAL_CLTV + 71, BC_SCID, "incorrect_cltv_expiry"},
        {"no such channel", AMOUNT + FEE, FINAL_CLTV + 72, BC_SCID + 1, "unknown_next_peer"},
        // Only Bob's own names lead out of Bob: an alias a peer chose could be any channel's id.
        {"the alias Carol chose", AMOUNT + FEE, FINAL_CLTV + 72, 2000 + BC_SCID, "unknown_next_peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeNodes t;
        t.pay(c.to_bob_msat, c.to_bob_cltv, c.scid);
        ASSERT_TRUE(t.sent());
        EXPECT_EQ(t.sent()->status, PaymentStatus::Failed);
        const auto reason = t.sent()->failure_reason.value_or("");
        EXPECT_EQ(reason.rfind("node 1 of the route refused the payment", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.failure), std::string::npos) << reason;
        EXPECT_FALSE(t.received());
        t.expect_settled();
    }
}

TEST(Forwarding, BobCrashingAtEachStepOfAForwardLosesNothing) {
    for (const char* step : {"before-offer:forward", "before-settle:forward"}) {
        SCOPED_TRACE(step);
        ThreeNodes t(step);
        const auto bob_in = t.bob.balance(t.bob_alice), bob_out = t.bob.balance(t.bob_carol);
        t.pay(AMOUNT + FEE, FINAL_CLTV + 72);
        EXPECT_EQ(t.net.crashed, std::vector<std::string>{step});
        ASSERT_TRUE(t.sent());
        EXPECT_EQ(t.sent()->status, PaymentStatus::Succeeded) << t.sent()->failure_reason.value_or("");
        ASSERT_TRUE(t.received());
        t.expect_settled();
        // Offered once: Carol got the amount once, Bob kept exactly his fee.
        EXPECT_EQ(t.bob.balance(t.bob_alice) - bob_in, AMOUNT + FEE);
        EXPECT_EQ(bob_out - t.bob.balance(t.bob_carol), AMOUNT);
    }
}

// Two forwards Bob decides at once (their HTLCs came in one commitment) over a channel that can
// carry only one of them: the second is failed back to the payer, never offered; no channel fails.
TEST(Forwarding, TwoForwardsNeverCountTheSameOutboundMoney) {
    ThreeNodes t;
    // Bob spends most of his side towards Carol first: he keeps 300 000 sat (288 000 spendable)
    // in a channel that takes up to 1 000 000 in flight, so only his balance stands in the way.
    const auto spent = test::invoice_of(t.carol, 700'000'000, t.net.now);
    onion::FinalPayload spend{700'000'000, FINAL_CLTV, onion::PaymentData{spent.payment_secret, 700'000'000},
                              std::nullopt};
    ASSERT_TRUE(test::send_over(t.bob, t.bob_carol, 700'000'000, FINAL_CLTV, spent.payment_hash,
                                {{t.carol.id(), onion::encode_hop_payload(spend)}}, t.net.now));
    t.net.pump();
    ASSERT_EQ(t.bob.balance(t.bob_carol), 300'000'000u);
    constexpr std::uint64_t LARGE = 200'000'000;
    const auto lead = test::invoice_of(t.carol, AMOUNT, t.net.now);
    const auto first = test::invoice_of(t.carol, LARGE, t.net.now);
    const auto second = test::invoice_of(t.carol, LARGE, t.net.now);
    // The first HTLC goes with Alice's commitment_signed; the next two wait for its revocation
    // and go together in her next one.
    t.offer(lead, AMOUNT, AMOUNT + FEE, FINAL_CLTV + 72);
    const std::uint64_t large_fee = 1'000 + LARGE * 100 / 1'000'000;
    t.offer(first, LARGE, LARGE + large_fee, FINAL_CLTV + 72);
    t.offer(second, LARGE, LARGE + large_fee, FINAL_CLTV + 72);
    t.net.pump();

    for (const auto* c : {&t.alice.channel(t.alice_bob), &t.bob.channel(t.bob_alice), &t.bob.channel(t.bob_carol),
                          &t.carol.channel(t.carol_bob)})
        EXPECT_EQ(c->phase, channel::Phase::Normal) << c->failure;
    std::vector<PaymentStatus> statuses;
    std::string failure;
    for (const auto* inv : {&lead, &first, &second}) {
        auto sent = test::payment_of(t.alice, inv->payment_hash, PaymentDirection::Outbound);
        ASSERT_TRUE(sent);
        statuses.push_back(sent->status);
        if (sent->status == PaymentStatus::Failed) failure = sent->failure_reason.value_or("");
    }
    EXPECT_EQ(statuses, (std::vector{PaymentStatus::Succeeded, PaymentStatus::Succeeded, PaymentStatus::Failed}));
    EXPECT_NE(failure.find("temporary_channel_failure"), std::string::npos) << failure;
    t.expect_settled();
}

//! Alice pays Bob directly in parts.
struct TwoNodes {
    NodeNetwork net;
    MemoryNode& alice = net.add("alice", 0x0a, 0xa1);
    MemoryNode& bob = net.add("bob", 0x0b, 0xb0);
    channel::UserChannelId alice_bob{}, bob_alice{};
    invoice::InboundPayment invoice;
    static constexpr std::uint64_t TOTAL = 3'000'000;

    TwoNodes() {
        bob.mpp_timeout_secs = 60;
        std::tie(alice_bob, bob_alice) = net.open(alice, 0, bob, 0, AB_SCID, 1'000'000);
        alice.start();
        bob.start();
        net.connect(alice, bob);
        net.pump();
        invoice = test::invoice_of(bob, TOTAL, net.now);
    }
    //! Alice offers a part of `total`; it goes out with her next commitment_signed.
    void offer(std::uint64_t amount, std::uint64_t total = TOTAL) {
        onion::FinalPayload payload{amount, FINAL_CLTV, onion::PaymentData{invoice.payment_secret, total}, std::nullopt};
        auto sent = test::send_over(alice, alice_bob, amount, FINAL_CLTV, invoice.payment_hash,
                                    {{bob.id(), onion::encode_hop_payload(payload)}}, net.now);
        ASSERT_TRUE(sent) << sent.error().message;
    }
    void part(std::uint64_t amount) {
        offer(amount);
        net.pump();
    }
    std::optional<PaymentDetails> received() { return test::payment_of(bob, invoice.payment_hash, PaymentDirection::Inbound); }
    std::size_t htlcs() const { return bob.channel(bob_alice).local.htlcs.size(); }
    //! Bob claimed every part: no HTLC left, the whole total received and in his balance, no part held.
    void expect_claimed_whole() {
        EXPECT_EQ(htlcs(), 0u);
        ASSERT_TRUE(received());
        EXPECT_EQ(received()->status, PaymentStatus::Succeeded);
        EXPECT_EQ(received()->amount_msat, TOTAL);
        EXPECT_EQ(bob.balance(bob_alice), TOTAL);
        EXPECT_TRUE(bob.store->load_open_parts().value().empty());
    }
    //! Time passes; the next change of a channel looks at the held parts.
    void wait(std::uint64_t secs) {
        net.now += secs;
        bob.payments->after_change();
        net.pump();
    }
};

TEST(MultiPartReceive, PartsAreHeldUntilTheyAddUpThenAllAreClaimed) {
    TwoNodes t;
    t.part(1'000'000);
    EXPECT_EQ(t.htlcs(), 1u);
    EXPECT_FALSE(t.received());
    t.wait(59);
    EXPECT_EQ(t.htlcs(), 1u) << "held, not failed, within the wait";
    t.part(2'000'000);
    t.expect_claimed_whole();
}

TEST(MultiPartReceive, APartAloneFailsWithMppTimeoutAfterTheWait) {
    TwoNodes t;
    t.part(1'000'000);
    t.wait(59);
    EXPECT_EQ(t.htlcs(), 1u);
    t.wait(1);
    EXPECT_EQ(t.htlcs(), 0u);
    EXPECT_FALSE(t.received());
    EXPECT_EQ(t.bob.balance(t.bob_alice), 0u);
    auto sent = test::payment_of(t.alice, t.invoice.payment_hash, PaymentDirection::Outbound);
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->failure_reason.value_or("").find("mpp_timeout"), std::string::npos) << *sent->failure_reason;
}

TEST(MultiPartReceive, PartsThatArriveInOneCommitmentAddUpAndAreClaimed) {
    TwoNodes t;
    // The first part leaves signed at once; the two offered while it waits for Bob's revocation
    // leave together in Alice's next commitment_signed, and Bob takes them in one step.
    t.offer(1'000'000);
    t.offer(1'000'000);
    t.offer(1'000'000);
    t.net.pump();
    t.expect_claimed_whole();
}

TEST(MultiPartReceive, PartsHeldTogetherSurviveARestartAndCompleteWithTheLast) {
    TwoNodes t;
    t.offer(500'000);
    t.offer(1'000'000);
    t.offer(1'000'000);
    t.net.pump();
    EXPECT_EQ(t.htlcs(), 3u);
    EXPECT_EQ(t.bob.store->load_open_parts().value().size(), 3u);
    t.net.restart(t.bob);
    t.net.pump();
    t.wait(30);
    EXPECT_EQ(t.htlcs(), 3u) << "held, not failed, within the wait";
    t.part(500'000);
    t.expect_claimed_whole();
}

// A part lost on the chain (the payer timed it out before our claim) costs only its amount: the
// payment stays received for the rest, and its preimage stays ours for the other parts' claims.
TEST(MultiPartReceive, APartLostOnTheChainFailsOnlyThatPart) {
    TwoNodes t;
    t.part(1'000'000);
    t.part(2'000'000);
    ASSERT_TRUE(t.received());
    const auto lose = [&](std::uint64_t htlc_id, std::uint64_t amount) {
        channel::ClaimHtlc htlc{false, htlc_id, amount, t.invoice.payment_hash, FINAL_CLTV};
        auto changed = t.bob.payments->incoming_lost(t.bob.channel(t.bob_alice), htlc);
        ASSERT_TRUE(t.bob.store->put_lightning_payments(changed));
        t.bob.payments->payments_stored(changed);
    };
    lose(0, 1'000'000);
    ASSERT_TRUE(t.received());
    EXPECT_EQ(t.received()->status, PaymentStatus::Succeeded);
    EXPECT_EQ(t.received()->amount_msat, 2'000'000u);
    EXPECT_TRUE(t.bob.payments->preimage_for(t.invoice.payment_hash)) << "the other part can no longer be claimed";
    // Another HTLC of the same hash that was never ours changes nothing.
    lose(7, 2'000'000);
    EXPECT_EQ(t.received()->amount_msat, 2'000'000u);
    // The last part lost too: nothing was received.
    lose(1, 2'000'000);
    EXPECT_EQ(t.received()->status, PaymentStatus::Failed);
}

TEST(MultiPartReceive, AHeldPartSurvivesARestart) {
    {
        TwoNodes t;
        t.part(1'000'000);
        t.net.restart(t.bob);
        t.net.pump();
        EXPECT_EQ(t.htlcs(), 1u);
        t.part(2'000'000);
        ASSERT_TRUE(t.received());
        EXPECT_EQ(t.received()->amount_msat, TwoNodes::TOTAL);
        EXPECT_EQ(t.htlcs(), 0u);
        EXPECT_EQ(t.bob.balance(t.bob_alice), TwoNodes::TOTAL);
    }
    {
        TwoNodes t;
        t.part(1'000'000);
        t.net.restart(t.bob);
        t.wait(60);
        EXPECT_EQ(t.htlcs(), 0u);
        EXPECT_FALSE(t.received());
    }
    {
        // Crashing after the last part's claim was stored, before the first part's fulfilment.
        TwoNodes t;
        t.bob.crash_at = "before-settle:part";
        t.part(1'000'000);
        t.part(2'000'000);
        EXPECT_EQ(t.net.crashed, std::vector<std::string>{"before-settle:part"});
        EXPECT_EQ(t.htlcs(), 0u);
        ASSERT_TRUE(t.received());
        EXPECT_EQ(t.bob.balance(t.bob_alice), TwoNodes::TOTAL);
    }
}

// Both nodes offer small HTLCs (trimmed on both commitments) at the same moment: each alone stays
// within the 50 000 sat dust limit, together they do not. The HTLCs that take a commitment over
// it are failed back to their payer with temporary_channel_failure once committed; no channel
// fails and nothing is left in flight.
TEST(DustLimit, ThePeersExcessDustIsFailedBackToItsPayer) {
    TwoNodes t;
    const auto pay_directly = [&](MemoryNode& payer, const channel::UserChannelId& channel, MemoryNode& payee,
                                  const invoice::InboundPayment& inv, std::uint64_t amount) {
        onion::FinalPayload payload{amount, FINAL_CLTV, onion::PaymentData{inv.payment_secret, amount}, std::nullopt};
        auto sent = test::send_over(payer, channel, amount, FINAL_CLTV, inv.payment_hash,
                                    {{payee.id(), onion::encode_hop_payload(payload)}}, t.net.now);
        ASSERT_TRUE(sent) << sent.error().message;
    };
    // Bob gets money of his own to send back.
    pay_directly(t.alice, t.alice_bob, t.bob, test::invoice_of(t.bob, 400'000'000, t.net.now), 400'000'000);
    t.net.pump();
    constexpr std::uint64_t DUST = 2'100'000;  // trimmed at 2 500 sat/kw with 546 sat dust limits
    std::vector<std::pair<MemoryNode*, crypto::Bytes32>> sent;
    for (int i = 0; i < 12; ++i) {
        const auto to_bob = test::invoice_of(t.bob, DUST, t.net.now);
        const auto to_alice = test::invoice_of(t.alice, DUST, t.net.now);
        pay_directly(t.alice, t.alice_bob, t.bob, to_bob, DUST);
        pay_directly(t.bob, t.bob_alice, t.alice, to_alice, DUST);
        sent.push_back({&t.alice, to_bob.payment_hash});
        sent.push_back({&t.bob, to_alice.payment_hash});
    }
    t.net.pump();

    std::size_t failed = 0;
    for (const auto& [payer, hash] : sent) {
        auto p = test::payment_of(*payer, hash, PaymentDirection::Outbound);
        ASSERT_TRUE(p);
        if (p->status != PaymentStatus::Failed) continue;
        ++failed;
        EXPECT_NE(p->failure_reason.value_or("").find("temporary_channel_failure"), std::string::npos)
            << p->failure_reason.value_or("");
    }
    EXPECT_GE(failed, 1u);
    EXPECT_LT(failed, 24u);
    for (const auto* s : {&t.alice.channel(t.alice_bob), &t.bob.channel(t.bob_alice)}) {
        EXPECT_EQ(s->phase, channel::Phase::Normal) << s->failure;
        EXPECT_TRUE(s->local.htlcs.empty() && s->remote.htlcs.empty()) << "HTLCs left";
    }
}

}  // namespace
}  // namespace ln::payment
