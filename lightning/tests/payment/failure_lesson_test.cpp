// What a failed attempt teaches: each BOLT 4 failure read against the route it came back on
// (who is avoided, what the scores learn, whether the payee itself said no), a channel_update
// taken only under its node's signature, and the stored form of a payment's attempts.
#include "payment/failure_lesson.hpp"
#include "payment/payment_attempts.hpp"

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ln::payment {
namespace {

using namespace wire::failure;

// The byte must not be 0: an all-zero string is no valid private key, and `value()` would throw.
crypto::PrivateKey key(std::uint8_t byte) {
    return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value();
}
routing::NodeId id(std::uint8_t byte) { return key(byte).public_key().bytes(); }

// We pay node 3 through nodes 1 and 2: channels 0x10 (ours, to 1), 0x20 (1 → 2), 0x30 (2 → 3).
routing::Route route() {
    routing::Route r;
    // The amount and expiry are those of the HTLC arriving at each node, and the last number is
    // the fee that node keeps: 2,002,000 - 1,000 = 2,001,000, then 2,000,000 for the payee, who
    // keeps nothing.
    r.hops = {{id(1), 0x10, 2'002'000, 900, 1'000}, {id(2), 0x20, 2'001'000, 860, 1'000}, {id(3), 0x30, 2'000'000, 820, 0}};
    return r;
}

// Wraps a failure as if it had been decrypted from the route. `hop` counts from 0, so 0 is node 1
// and 2 is the payee, while the lesson's `refusal->hop` counts from 1.
std::expected<onion::OnionFailure, onion::UnreadableError> at(std::size_t hop, wire::FailureMessage failure) {
    return onion::OnionFailure{hop, std::move(failure)};
}

// A channel_update for 0x20 in the direction 1 → 2, signed by `signer`.
std::vector<std::uint8_t> update_for_0x20(std::uint8_t signer, std::uint32_t fee_base, bool with_type) {
    wire::ChannelUpdate update;
    update.short_channel_id = 0x20;
    update.timestamp = 1'700'000'000;
    // The direction follows from the two node ids, so it is computed rather than written as 0 or
    // 1.
    update.channel_flags = routing::direction_between(id(1), id(2));
    update.cltv_expiry_delta = 50;
    update.htlc_minimum_msat = 1;
    update.fee_base_msat = fee_base;
    update.fee_proportional_millionths = 300;
    update.htlc_maximum_msat = 5'000'000;
    auto unsigned_bytes = update.encode().value();
    // The signature covers the double SHA-256 of what follows the 2-byte type and the 64-byte
    // signature. Encoding first with an unset signature is fine because those bytes are skipped;
    // the message is then encoded again with the real one.
    update.signature = key(signer).sign(crypto::sha256d(std::span(unsigned_bytes).subspan(2 + 64)));
    auto bytes = update.encode().value();
    // Removes the 2-byte message type, giving the bare form of the update that the policy test
    // also expects to be accepted.
    if (!with_type) bytes.erase(bytes.begin(), bytes.begin() + 2);
    return bytes;
}

// Runs each failure against a fresh copy of the same route. A node's complaint about forwarding is
// pinned on the channel leaving it, one about itself on the node.
TEST(FailureLesson, EachFailureIsPinnedOnWhatSentItAndWhatItMeans) {
    const routing::ChannelDirection one_to_two{0x20, routing::direction_between(id(1), id(2))};
    const routing::ChannelDirection two_to_three{0x30, routing::direction_between(id(2), id(3))};
    // Each failure fills different fields of the lesson, so a case brings its own check instead of
    // a list of expected values.
    struct Case {
        const char* name;
        std::expected<onion::OnionFailure, onion::UnreadableError> failure;
        std::function<void(const Lesson&)> check;
    };
    const std::vector<Case> cases = {
        {"no liquidity at hop 1", at(0, TemporaryChannelFailure{}),
         [&](const Lesson& l) {
             EXPECT_EQ(l.exclude_channel, one_to_two);
             EXPECT_EQ(l.short_of_liquidity, one_to_two);
             // This is what node 1 should have sent on over 0x20, not the 2,002,000 it received.
             EXPECT_EQ(l.failed_amount_msat, 2'001'000u);
             // `rfind` with position 0 tests for a prefix, leaving the node id that follows
             // unchecked.
             EXPECT_EQ(l.failure.message.rfind("temporary_channel_failure at hop 1 of 3 (node ", 0), 0u) << l.failure.message;
             EXPECT_EQ(l.failure.kind, PaymentFailureKind::RouteRefused);
             // Guards the dereferences below. Inside a lambda a fatal check leaves just the
             // lambda, and the loop moves on to the next case.
             ASSERT_TRUE(l.failure.refusal);
             EXPECT_EQ(l.failure.refusal->hop, 1u);
             EXPECT_EQ(l.failure.refusal->route_length, 3u);
             EXPECT_EQ(l.failure.refusal->node_id, id(1));
             EXPECT_EQ(l.failure.refusal->failure_code, TemporaryChannelFailure::CODE);
             EXPECT_FALSE(l.payee_refused);
         }},
        {"next peer unknown at hop 2", at(1, UnknownNextPeer{}),
         [&](const Lesson& l) {
             EXPECT_EQ(l.exclude_channel, two_to_three);
             // A missing peer tells nothing about the channel's balance, so the scores must not
             // learn a failed amount from it.
             EXPECT_FALSE(l.short_of_liquidity);
         }},
        {"node down at hop 2", at(1, TemporaryNodeFailure{}),
         [&](const Lesson& l) {
             EXPECT_EQ(l.exclude_node, id(2));
             EXPECT_FALSE(l.exclude_channel);
         }},
        {"payee says no", at(2, IncorrectOrUnknownPaymentDetails{2'000'000, 800, {}}),
         [&](const Lesson& l) {
             EXPECT_TRUE(l.payee_refused);
             EXPECT_EQ(l.failure.message, "incorrect_or_unknown_payment_details at the payee");
             EXPECT_EQ(l.failure.kind, PaymentFailureKind::PayeeRefused);
             ASSERT_TRUE(l.failure.refusal);
             EXPECT_EQ(l.failure.refusal->hop, 3u);
             EXPECT_EQ(l.failure.refusal->failure_code, IncorrectOrUnknownPaymentDetails::CODE);
         }},
        {"payee waited too long for the other parts", at(2, MppTimeout{}),
         [&](const Lesson& l) { EXPECT_FALSE(l.payee_refused); }},
        {"garbled on the way back", std::unexpected(onion::UnreadableError{std::nullopt, "no HMAC matched"}),
         [&](const Lesson& l) {
             EXPECT_EQ(l.failure.message, "an error that could not be read (no HMAC matched)");
             EXPECT_EQ(l.failure.kind, PaymentFailureKind::UnreadableError);
             ASSERT_TRUE(l.failure.refusal);
             // Readable positions count from 1, so 0 stands for a sender that could not be
             // determined, and no node may be blamed.
             EXPECT_EQ(l.failure.refusal->hop, 0u);
             EXPECT_FALSE(l.exclude_node);
         }},
        {"unreadable from a known hop", std::unexpected(onion::UnreadableError{1, "bad failure message"}),
         [&](const Lesson& l) {
             // Index 1 is known even though the message is not readable, so node 2 as a whole is
             // avoided.
             EXPECT_EQ(l.exclude_node, id(2));
             EXPECT_EQ(l.failure.kind, PaymentFailureKind::UnreadableError);
             EXPECT_EQ(l.failure.refusal->hop, 2u);
             EXPECT_EQ(l.failure.refusal->node_id, id(2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(learn_from_failure(c.failure, route()));
    }
}

// Node 1 sends an update for the channel it forwards over. The policy is taken when node 1 signed
// it, with or without the message type; a signature by key 9 leaves the lesson with an excluded
// channel and no policy.
TEST(FailureLesson, TakesANewPolicyOnlyUnderTheSignatureOfTheNodeThatFailed) {
    for (const bool with_type : {true, false}) {
        auto lesson = learn_from_failure(at(0, FeeInsufficient{2'001'000, update_for_0x20(1, 7'000, with_type), {}}), route());
        ASSERT_TRUE(lesson.updated_policy) << with_type;
        EXPECT_EQ(lesson.updated_policy->fee_base_msat, 7'000u);
        EXPECT_EQ(lesson.updated_policy->fee_proportional_millionths, 300u);
        EXPECT_EQ(lesson.updated_policy->cltv_expiry_delta, 50u);
        EXPECT_EQ(lesson.updated_policy->from, id(1));
        EXPECT_EQ(lesson.updated_policy->to, id(2));
        // With the new fee known, the channel can be tried again, so it must not be avoided as
        // well.
        EXPECT_FALSE(lesson.exclude_channel);
    }
    // Signed by someone else: the channel is avoided instead.
    auto forged = learn_from_failure(at(0, FeeInsufficient{2'001'000, update_for_0x20(9, 7'000, true), {}}), route());
    EXPECT_FALSE(forged.updated_policy);
    EXPECT_TRUE(forged.exclude_channel);
    // Node 2 signing for the direction 1 → 2 says nothing about its own channel to node 3.
    auto elsewhere = learn_from_failure(at(1, IncorrectCltvExpiry{860, update_for_0x20(2, 7'000, true), {}}), route());
    // The direction values depend on how the node ids compare, so the expected result is computed
    // from them instead of being fixed.
    EXPECT_EQ(elsewhere.updated_policy.has_value(),
              routing::direction_between(id(1), id(2)) == routing::direction_between(id(2), id(3)));
}

// Encodes two attempts that differ in id, status and route length, expects them back unchanged,
// then damages the bytes by cutting and by lengthening.
TEST(PaymentAttempts, RoundTripAndRefuseDamage) {
    Attempt first;
    first.channel.fill(0x11);
    first.htlc_id = 7;
    first.status = AttemptStatus::Failed;
    first.route = route();
    Attempt second = first;
    second.htlc_id = 8;
    second.status = AttemptStatus::InFlight;
    // Leaves just the last hop, a direct payment to node 3, so the stored form has to cope with
    // routes of different lengths.
    second.route.hops.erase(second.route.hops.begin(), second.route.hops.begin() + 2);
    const std::vector<Attempt> attempts{first, second};
    const auto bytes = encode_attempts(attempts);
    EXPECT_TRUE(holds_attempts(bytes));
    EXPECT_EQ(decode_attempts(bytes).value(), attempts);
    EXPECT_EQ(second.delivered_msat(), 2'000'000u);
    // The first hop's amount less the last one's: 2,002,000 - 2,000,000.
    EXPECT_EQ(first.fee_msat(), 2'000u);

    // Earlier records kept the route's node ids only.
    const auto one = id(1);
    EXPECT_FALSE(holds_attempts(std::vector<std::uint8_t>(one.begin(), one.end())));
    // Tries every shorter prefix, the empty one included, so a record cut at a boundary between
    // attempts must be refused too.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode_attempts(std::span(bytes).first(cut))) << cut;
    auto longer = bytes;
    // Bytes left over after the last attempt count as damage as well.
    longer.push_back(0);
    EXPECT_FALSE(decode_attempts(longer));
}

}  // namespace
}  // namespace ln::payment
