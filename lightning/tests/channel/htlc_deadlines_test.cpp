// The HTLC deadlines and the delays we ask of payers and of the hop before us: the relations
// that keep every deadline reachable, on the values the node really uses.
#include "channel/htlc_deadlines.hpp"

#include "crypto/hash.hpp"
#include "invoice/receive.hpp"
#include "payment/final_hop.hpp"
#include "payment/forward_policy.hpp"

#include <gtest/gtest.h>

namespace ln::channel {
namespace {

TEST(HtlcDeadlines, FulfilledIncomingHtlcsGoToTheChainInTimeForTwoConfirmationsAndTwoReorgs) {
    // Our commitment and then our HTLC-success must confirm, and the claim must be buried past a
    // reorganisation, before the peer's timeout becomes valid at the expiry.
    EXPECT_GE(FULFIL_DEADLINE_BLOCKS, 2 * CONFIRM_BLOCKS + 2 * REORG_BLOCKS);
    struct Case {
        std::uint32_t tip;
        bool goes;
    };
    constexpr std::uint32_t EXPIRY = 1'000;
    for (const auto& c : {Case{969, false}, Case{970, true}, Case{993, true}, Case{1'000, true}}) {
        SCOPED_TRACE(c.tip);
        EXPECT_EQ(fulfilled_htlc_needs_chain(c.tip, EXPIRY), c.goes);
    }
}

TEST(HtlcDeadlines, OfferedHtlcsGiveThePeerTheGracePeriodPastTheirExpiry) {
    EXPECT_FALSE(offered_htlc_needs_chain(999, 1'000));
    EXPECT_FALSE(offered_htlc_needs_chain(1'000, 1'000));  // a peer a block behind us is not closed on
    EXPECT_FALSE(offered_htlc_needs_chain(1'001, 1'000));
    EXPECT_TRUE(offered_htlc_needs_chain(1'002, 1'000));
    EXPECT_FALSE(offered_htlc_needs_chain(UINT32_MAX, UINT32_MAX));  // no wrap-around near the top
}

TEST(HtlcDeadlines, OurForwardingDelayCoversTheOutgoingTimeoutAndTheIncomingFulfil) {
    const std::uint32_t delta = payment::ForwardPolicy{}.cltv_expiry_delta;
    // The outgoing HTLC expires at N. The latest we may learn its preimage: we close at N+G, our
    // commitment and HTLC-timeout take 2S, the next hop's success is seen R late.
    constexpr std::uint32_t N = 800'000;
    const std::uint32_t preimage_seen_at = N + GRACE_BLOCKS + 2 * CONFIRM_BLOCKS + REORG_BLOCKS;
    // The incoming HTLC must still be before its fulfil deadline then, after the hop before us
    // had its grace to take our fulfilment.
    EXPECT_FALSE(fulfilled_htlc_needs_chain(preimage_seen_at + GRACE_BLOCKS - 1, N + delta));
    EXPECT_GE(delta, MIN_SAFE_CLTV_EXPIRY_DELTA);
}

TEST(HtlcDeadlines, OurInvoicesLeaveTheFulfilDeadlineAheadOfAnArrivingPayment) {
    const invoice::ReceiveRequest request;
    const payment::FinalHopContext accepting;
    // The floor we accept: claimed at once, the peer still has its grace before we must close.
    EXPECT_FALSE(
        fulfilled_htlc_needs_chain(1'000 + GRACE_BLOCKS - 1, 1'000 + accepting.min_final_cltv_expiry));
    // What the invoice asks leaves room for a payer whose tip lags ours.
    EXPECT_GE(request.min_final_cltv_expiry, accepting.min_final_cltv_expiry + PAYER_TIP_LAG_BLOCKS);
}

TEST(HtlcDeadlines, AnHtlcThatWouldSendUsToTheChainAtOnceIsRefused) {
    const auto node_key = crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 7)).value();
    invoice::InboundPayment invoice;
    invoice.payment_secret.fill(0x33);
    invoice.preimage_nonce.fill(0x44);
    invoice.created_at = 1'000;
    invoice.expiry_secs = 3'600;
    invoice.payment_hash = crypto::sha256(invoice::inbound_preimage(node_key, invoice.preimage_nonce));
    payment::FinalHopContext context;
    context.block_height = 500;
    context.now_unix = 2'000;
    const auto decide = [&](std::uint32_t expiry) {
        onion::FinalPayload payload;
        payload.amt_to_forward = 50'000;
        payload.outgoing_cltv_value = expiry;
        payload.payment_data = onion::PaymentData{invoice.payment_secret, 50'000};
        return payment::decide_final_htlc(invoice, {invoice.payment_hash, 50'000, expiry}, payload, node_key,
                                          context);
    };
    const std::uint32_t at_deadline = context.block_height + FULFIL_DEADLINE_BLOCKS + GRACE_BLOCKS - 1;
    EXPECT_TRUE(std::holds_alternative<payment::Refusal>(decide(at_deadline)));
    EXPECT_TRUE(std::holds_alternative<payment::Claim>(decide(at_deadline + 1)));
}

}  // namespace
}  // namespace ln::channel
