// A store that refuses a step sends nothing and keeps nothing of it: at each step of a payment's
// dance, on either side, the disk refuses every write while the step runs (see refuse_writes).
// The node must be left with its stored state (what a restart would read), drop the connection,
// and once the peer is back both must agree and finish the payment from what is stored; a
// restart of both afterwards changes nothing. Whole nodes in memory, see node_network.hpp.
#include "node_network.hpp"

#include "channel/state_codec.hpp"

#include <gtest/gtest.h>

namespace ln::payment {
namespace {

using test::MemoryNode;
using test::NodeNetwork;

constexpr std::uint64_t AB_SCID = (std::uint64_t{500} << 40) | (std::uint64_t{1} << 16) | 1;
constexpr std::uint64_t AMOUNT = 2'000'000;
constexpr std::uint32_t FINAL_CLTV = 600;

//! The channel as `node` would have it after a restart: its stored state, the connection gone.
std::vector<std::uint8_t> as_restarted(MemoryNode& node, const UserChannelId& id) {
    auto records = node.store->load_channels();
    EXPECT_TRUE(records) << records.error().message;
    for (const auto& record : records.value_or(std::vector<store::ChannelRecord>{})) {
        if (!std::equal(id.begin(), id.end(), record.user_channel_id.begin())) continue;
        auto state = channel::parse_state(record.state).value();
        (void)channel::on_disconnected(state);
        const auto bytes = channel::serialize_state(state);
        return {bytes.begin(), bytes.end()};
    }
    ADD_FAILURE() << "channel not stored";
    return {};
}

//! The channel as `node` holds it, the connection gone (what the peer had not signed for goes).
std::vector<std::uint8_t> in_memory(MemoryNode& node, const UserChannelId& id) {
    channel::ChannelState state = node.channel(id);
    (void)channel::on_disconnected(state);
    const auto bytes = channel::serialize_state(state);
    return {bytes.begin(), bytes.end()};
}

struct AliceAndBob {
    NodeNetwork net;
    MemoryNode& alice = net.add("alice", 0x0a, 0xa1);
    MemoryNode& bob = net.add("bob", 0x0b, 0xb0);
    channel::UserChannelId alice_bob{}, bob_alice{};

    AliceAndBob() {
        std::tie(alice_bob, bob_alice) = net.open(alice, 0, bob, 0, AB_SCID, 1'000'000);
        alice.start();
        bob.start();
        net.connect(alice, bob);
        net.pump();
        alice.received.clear();
        bob.received.clear();
    }

    const UserChannelId& channel_of(MemoryNode& node) const { return &node == &alice ? alice_bob : bob_alice; }

    //! Both sides hold the same two commitments, with no HTLC left, and `paid` moved to Bob.
    void expect_agreed(std::uint64_t paid) {
        const channel::ChannelState& a = alice.channel(alice_bob);
        const channel::ChannelState& b = bob.channel(bob_alice);
        EXPECT_EQ(a.phase, channel::Phase::Normal);
        EXPECT_EQ(b.phase, channel::Phase::Normal);
        EXPECT_EQ(a.local.number, b.remote.number);
        EXPECT_EQ(a.remote.number, b.local.number);
        EXPECT_EQ(a.local.local_msat, b.remote.remote_msat);
        EXPECT_EQ(a.local.remote_msat, b.remote.local_msat);
        EXPECT_EQ(b.local.local_msat, paid);
        EXPECT_EQ(a.remote.remote_msat, paid);
        EXPECT_TRUE(a.local.htlcs.empty() && a.remote.htlcs.empty() && b.local.htlcs.empty() && b.remote.htlcs.empty());
    }
};

struct RefusedStep {
    const char* name;
    bool at_bob;
    std::uint16_t type;
    int nth;
    //! The step stores the channel: its refusal drops the connection.
    bool stores;
};

// One payment from Alice to Bob: Alice's update_add_htlc and commitment_signed; Bob's
// revoke_and_ack and commitment_signed; Alice's revoke_and_ack (Bob decides the HTLC and
// fulfils it); Bob's update_fulfill_htlc and commitment_signed; Alice's revoke_and_ack and
// commitment_signed; Bob's revoke_and_ack.
const RefusedStep STEPS[] = {
    {"bob_update_add", true, wire::UpdateAddHtlc::TYPE, 1, false},
    {"bob_first_commitment_signed", true, wire::CommitmentSigned::TYPE, 1, true},
    {"alice_first_revoke_and_ack", false, wire::RevokeAndAck::TYPE, 1, true},
    {"alice_first_commitment_signed", false, wire::CommitmentSigned::TYPE, 1, true},
    {"bob_revoke_and_ack_that_commits_the_htlc", true, wire::RevokeAndAck::TYPE, 1, true},
    {"alice_update_fulfill", false, wire::UpdateFulfillHtlc::TYPE, 1, false},
    {"alice_second_commitment_signed", false, wire::CommitmentSigned::TYPE, 2, true},
    {"bob_second_revoke_and_ack", true, wire::RevokeAndAck::TYPE, 2, true},
    {"bob_second_commitment_signed", true, wire::CommitmentSigned::TYPE, 2, true},
    {"alice_last_revoke_and_ack", false, wire::RevokeAndAck::TYPE, 2, true},
};

TEST(StoreRefusal, AtEachStepOfAPaymentTheChannelStaysAsStoredAndThePaymentCompletesAfterReconnecting) {
    for (const auto& step : STEPS) {
        SCOPED_TRACE(step.name);
        AliceAndBob t;
        MemoryNode& refusing = step.at_bob ? t.bob : t.alice;
        bool looked = false;
        refusing.refuse_store = MemoryNode::StoreRefusal{step.type, step.nth, [&](MemoryNode& node) {
                                                             looked = true;
                                                             const auto& id = t.channel_of(node);
                                                             EXPECT_EQ(in_memory(node, id), as_restarted(node, id))
                                                                 << "the channel moved on from what is stored";
                                                         }};
        auto invoice = test::invoice_of(t.bob, AMOUNT, t.net.now);
        onion::FinalPayload payload{AMOUNT, FINAL_CLTV, onion::PaymentData{invoice.payment_secret, AMOUNT},
                                    std::nullopt};
        auto sent = test::send_over(t.alice, t.alice_bob, AMOUNT, FINAL_CLTV, invoice.payment_hash,
                                    {{t.bob.id(), onion::encode_hop_payload(payload)}}, t.net.now);
        ASSERT_TRUE(sent) << sent.error().message;
        t.net.pump();
        ASSERT_TRUE(looked) << "the step never came";
        EXPECT_EQ(refusing.connections_dropped, step.stores ? 1 : 0);

        const auto paid = test::payment_of(t.alice, invoice.payment_hash, PaymentDirection::Outbound);
        ASSERT_TRUE(paid);
        EXPECT_EQ(paid->status, PaymentStatus::Succeeded) << paid->failure_reason.value_or("");
        const auto received = test::payment_of(t.bob, invoice.payment_hash, PaymentDirection::Inbound);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->amount_msat, AMOUNT);
        t.expect_agreed(AMOUNT);

        // What both stored is what they agreed: after a restart of both they meet again as they were.
        t.net.restart(t.alice);
        t.net.restart(t.bob);
        t.net.pump();
        t.expect_agreed(AMOUNT);
        EXPECT_TRUE(t.alice.channel(t.alice_bob).is_usable());
        const auto kept = test::payment_of(t.alice, invoice.payment_hash, PaymentDirection::Outbound);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->status, PaymentStatus::Succeeded);
    }
}

// The step that fails one of our attempts is refused: the payment must not move on from a
// failure that was never stored (no retry, no end), and ends when the step comes again.
TEST(StoreRefusal, ARefusedFailureOfOurAttemptEndsThePaymentOnlyOnceStored) {
    AliceAndBob t;
    // An invoice Bob signed but does not know: he fails the HTLC back.
    invoice::ReceiveRequest request;
    request.network = Network::Regtest;
    request.amount_msat = AMOUNT;
    request.now = t.net.now;
    auto unknown = invoice::create_inbound_payment(request, t.bob.node_key).value();
    t.alice.refuse_store = MemoryNode::StoreRefusal{wire::RevokeAndAck::TYPE, 2, [&](MemoryNode& node) {
                                                        const auto& id = t.alice_bob;
                                                        EXPECT_EQ(in_memory(node, id), as_restarted(node, id));
                                                    }};
    auto sent = t.alice.payments->send(unknown.bolt11, std::nullopt, 500);
    ASSERT_TRUE(sent) << sent.error().message;
    t.net.pump();
    EXPECT_EQ(t.alice.connections_dropped, 1);
    const auto paid = test::payment_of(t.alice, unknown.payment_hash, PaymentDirection::Outbound);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->status, PaymentStatus::Failed);
    EXPECT_NE(paid->failure_reason.value_or("").find("incorrect or unknown payment details"), std::string::npos)
        << paid->failure_reason.value_or("");
    t.expect_agreed(0);
    t.net.restart(t.alice);
    t.net.pump();
    const auto kept = test::payment_of(t.alice, unknown.payment_hash, PaymentDirection::Outbound);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, PaymentStatus::Failed);
}

}  // namespace
}  // namespace ln::payment
