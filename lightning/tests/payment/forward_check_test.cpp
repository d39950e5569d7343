// Passing a payment on: each refusal an intermediate node owes the payer, with our update where
// the payer needs it, and the fee and delay checked exactly at their limits.
#include "payment/forward_check.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ln::payment {
namespace {

// Exercises decide_forward by starting from a payment that just passes and spoiling one thing at a
// time. Fixture holds that passing input; a test edits its fields and then calls decide, which
// hands decide_forward a callback returning one of two different byte strings. Those bytes only
// have to differ: update_in takes them back out of a refusal, which shows whether an update was
// attached and which one. The last test runs a table of refusals, then moves the same input onto
// the limits to show they are accepted.
const std::vector<std::uint8_t> UPDATE{0x01, 0x02};
const std::vector<std::uint8_t> DISABLED_UPDATE{0x01, 0x03};

struct Fixture {
    ForwardPolicy policy;  // the defaults: 1000 msat + 100 ppm, 72 blocks, 1 msat minimum
    IncomingForward in;
    // Empty stands for an onion naming a channel we do not have. Both amounts lie far above the 2
    // 000 000 msat forwarded, so neither gets in the way until a case lowers it.
    std::optional<OutgoingChannel> out = OutgoingChannel{true, false, 5'000'000'000, 10'000'000'000};

    Fixture() {
        in.block_height = 1'000;
        in.payload.amt_to_forward = 2'000'000;
        // 100 blocks above block_height, which has to stay between the nearest and furthest expiry
        // allowed or every test would start from a refusal.
        in.payload.outgoing_cltv_value = 1'100;
        in.payload.short_channel_id = 42;
        in.amount_msat = 2'000'000 + 1'000 + 200;  // base + 2 000 000 * 100 / 1e6
        in.cltv_expiry = 1'100 + 72;
    }
    ForwardDecision decide() const {
        return decide_forward(in, out, policy, [](bool disabled) { return disabled ? DISABLED_UPDATE : UPDATE; });
    }
};

std::vector<std::uint8_t> update_in(const wire::FailureMessage& failure) {
    return std::visit(
        [](const auto& f) -> std::vector<std::uint8_t> {
            // Failures without the field give an empty vector, so a table row can say "no update"
            // with {}.
            if constexpr (requires { f.channel_update; })
                return f.channel_update;
            else
                return {};
        },
        failure);
}

TEST(ForwardCheck, ForwardsWhatPaysExactlyOurFeeAndDelay) {
    Fixture f;
    EXPECT_EQ(f.policy.fee_msat(2'000'000), 1'200u);
    auto decided = f.decide();
    const auto* forward = std::get_if<Forward>(&decided);
    // The streamed text is evaluated only when the assertion fails, so std::get<Refusal> cannot
    // throw on a Forward.
    ASSERT_NE(forward, nullptr) << std::get<Refusal>(decided).reason;
    EXPECT_EQ(forward->fee_msat, 1'200u);
    // Paying more than the fee is fine: we keep the difference.
    f.in.amount_msat += 5;
    EXPECT_EQ(std::get<Forward>(f.decide()).fee_msat, 1'205u);
}

TEST(ForwardCheck, FeesRoundDownAndNeverOverflow) {
    ForwardPolicy p;
    EXPECT_EQ(p.fee_msat(0), 1'000u);
    EXPECT_EQ(p.fee_msat(9'999), 1'000u);   // 0.9999 msat of proportional fee
    EXPECT_EQ(p.fee_msat(10'000), 1'001u);
    p.fee_proportional_millionths = 0xffffffff;
    // The true fee would be about 4 295 times UINT64_MAX. It must stop at the top, since a wrapped
    // result could look like a small fee.
    EXPECT_EQ(p.fee_msat(UINT64_MAX), UINT64_MAX);
}

TEST(ForwardCheck, RefusesWithTheFailureEachReasonCallsFor) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::uint16_t code;
        //! The update the failure must carry (empty: none).
        std::vector<std::uint8_t> update;
    };
    using namespace wire::failure;
    // Each row should break one rule only, because the code expected depends on which check
    // refuses. Two rows bring in less than goes out (1 999 999 against 2 000 000 msat, block 1 099
    // against 1 100), where a plain unsigned difference would wrap to a huge fee or delay.
    const Case cases[] = {
        {"no such channel", [](Fixture& f) { f.out.reset(); }, UnknownNextPeer::CODE, {}},
        {"channel closing", [](Fixture& f) { f.out->closing = true; }, ChannelDisabled::CODE, DISABLED_UPDATE},
        {"one msat short of the fee", [](Fixture& f) { f.in.amount_msat -= 1; }, FeeInsufficient::CODE, UPDATE},
        {"forwarding more than it brings", [](Fixture& f) { f.in.amount_msat = 1'999'999; }, FeeInsufficient::CODE,
         UPDATE},
        {"one block short of our delay", [](Fixture& f) { f.in.cltv_expiry -= 1; }, IncorrectCltvExpiry::CODE, UPDATE},
        {"outgoing expiry after the incoming one", [](Fixture& f) { f.in.cltv_expiry = 1'099; },
         IncorrectCltvExpiry::CODE, UPDATE},
        {"below our minimum",
         [](Fixture& f) {
             f.policy.htlc_minimum_msat = 2'000'001;
             // Far more than the fee needs, so only the minimum can be the reason.
             f.in.amount_msat = 10'000'000;
         },
         AmountBelowMinimum::CODE, UPDATE},
        {"outgoing expiry too close",
         [](Fixture& f) {
             f.in.payload.outgoing_cltv_value = 1'000 + FORWARD_MIN_BLOCKS_TO_EXPIRY - 1;
             // Moves along with the outgoing expiry to keep the delay at exactly 72 blocks;
             // otherwise the delay could be refused instead.
             f.in.cltv_expiry = f.in.payload.outgoing_cltv_value + 72;
         },
         ExpiryTooSoon::CODE, UPDATE},
        {"outgoing expiry too far",
         [](Fixture& f) {
             f.in.payload.outgoing_cltv_value = 1'000 + FORWARD_MAX_BLOCKS_TO_EXPIRY + 1;
             f.in.cltv_expiry = f.in.payload.outgoing_cltv_value + 72;
         },
         ExpiryTooFar::CODE, {}},
        {"peer away", [](Fixture& f) { f.out->usable = false; }, TemporaryChannelFailure::CODE, DISABLED_UPDATE},
        {"not enough to send", [](Fixture& f) { f.out->outbound_msat = 1'999'999; }, TemporaryChannelFailure::CODE,
         UPDATE},
        {"above the capacity", [](Fixture& f) { f.out->capacity_msat = 1'999'999; }, TemporaryChannelFailure::CODE,
         UPDATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Fixture for each row, so changes do not pile up.
        Fixture f;
        c.change(f);
        auto decided = f.decide();
        const auto* refusal = std::get_if<Refusal>(&decided);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(wire::failure_code(refusal->failure), c.code) << refusal->reason;
        EXPECT_EQ(update_in(refusal->failure), c.update);
        // Each failure must encode (what goes into the error packet).
        EXPECT_TRUE(wire::encode_failure_message(refusal->failure).has_value());
    }
    // The limits themselves pass: exactly the minimum, exactly the nearest and furthest expiry.
    Fixture f;
    f.policy.htlc_minimum_msat = 2'000'000;
    EXPECT_TRUE(std::holds_alternative<Forward>(f.decide()));
    // The raised minimum from the step above stays in force here and below.
    f.in.payload.outgoing_cltv_value = 1'000 + FORWARD_MIN_BLOCKS_TO_EXPIRY;
    f.in.cltv_expiry = f.in.payload.outgoing_cltv_value + 72;
    EXPECT_TRUE(std::holds_alternative<Forward>(f.decide()));
    f.in.payload.outgoing_cltv_value = 1'000 + FORWARD_MAX_BLOCKS_TO_EXPIRY;
    f.in.cltv_expiry = f.in.payload.outgoing_cltv_value + 72;
    EXPECT_TRUE(std::holds_alternative<Forward>(f.decide()));
}

}  // namespace
}  // namespace ln::payment
