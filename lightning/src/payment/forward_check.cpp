/*
 * Checks a forward step by step and returns the first refusal that applies, or a Forward with what
 * we keep. The order decides which failure the payer sees when several apply, and later steps rely
 * on earlier ones having ruled out a missing channel or too small an amount. our_update is called
 * only for refusals that carry a channel_update.
 */
#include "payment/forward_check.hpp"

namespace ln::payment {

ForwardDecision decide_forward(const IncomingForward& in, const std::optional<OutgoingChannel>& out,
                               const ForwardPolicy& policy, const OurUpdate& our_update) {
    const auto& p = in.payload;
    if (!out) return Refusal{wire::failure::UnknownNextPeer{}, "no channel of ours has that short channel id"};
    // Comes before the terms are checked: no change of fee or expiry would get a payment through a
    // closing channel.
    if (out->closing) {
        wire::failure::ChannelDisabled failure;
        failure.channel_update = our_update(true);
        return Refusal{failure, "the outgoing channel is closing"};
    }
    if (p.outgoing_cltv_value > in.block_height + FORWARD_MAX_BLOCKS_TO_EXPIRY)
        return Refusal{wire::failure::ExpiryTooFar{},
                       "the outgoing HTLC would expire at block " + std::to_string(p.outgoing_cltv_value) +
                           ", more than " + std::to_string(FORWARD_MAX_BLOCKS_TO_EXPIRY) + " blocks away"};
    // The first comparison keeps the unsigned subtraction from wrapping. With a delay of 72, an
    // outgoing expiry of 928 passes for an incoming 1000, and 929 is refused.
    if (in.cltv_expiry < p.outgoing_cltv_value ||
        in.cltv_expiry - p.outgoing_cltv_value < policy.cltv_expiry_delta) {
        wire::failure::IncorrectCltvExpiry failure;
        failure.cltv_expiry = in.cltv_expiry;
        failure.channel_update = our_update(false);
        return Refusal{failure, "the HTLC expires at block " + std::to_string(in.cltv_expiry) +
                                    ", less than our delay of " + std::to_string(policy.cltv_expiry_delta) +
                                    " blocks after the outgoing " + std::to_string(p.outgoing_cltv_value)};
    }
    // The forwarded amount is tested, but the failure reports the incoming one.
    if (p.amt_to_forward < policy.htlc_minimum_msat) {
        wire::failure::AmountBelowMinimum failure;
        failure.htlc_msat = in.amount_msat;
        failure.channel_update = our_update(false);
        return Refusal{failure, "forwarding " + std::to_string(p.amt_to_forward) + " msat, below our minimum of " +
                                    std::to_string(policy.htlc_minimum_msat)};
    }
    // The fee is reckoned on the forwarded amount, not the incoming one: at 1000 msat base and 100
    // ppm, forwarding 1000000 msat costs 1100, so the HTLC must bring 1001100.
    const std::uint64_t fee = policy.fee_msat(p.amt_to_forward);
    if (in.amount_msat < p.amt_to_forward || in.amount_msat - p.amt_to_forward < fee) {
        wire::failure::FeeInsufficient failure;
        failure.htlc_msat = in.amount_msat;
        failure.channel_update = our_update(false);
        return Refusal{failure, "the HTLC carries " + std::to_string(in.amount_msat) + " msat to forward " +
                                    std::to_string(p.amt_to_forward) + ": our fee is " + std::to_string(fee)};
    }
    // At height 1000 an outgoing expiry of 1014 passes and 1013 is refused.
    if (p.outgoing_cltv_value < in.block_height + FORWARD_MIN_BLOCKS_TO_EXPIRY) {
        wire::failure::ExpiryTooSoon failure;
        failure.channel_update = our_update(false);
        return Refusal{failure, "the outgoing HTLC would expire at block " + std::to_string(p.outgoing_cltv_value) +
                                    ", less than " + std::to_string(FORWARD_MIN_BLOCKS_TO_EXPIRY) +
                                    " blocks from now"};
    }
    // Tested after the terms, so a payer with a wrong fee or delay hears of that first, even while
    // the peer is away.
    if (!out->usable) {
        wire::failure::TemporaryChannelFailure failure;
        failure.channel_update = our_update(true);
        return Refusal{failure, "the outgoing channel cannot take a payment now (its peer is away)"};
    }
    if (p.amt_to_forward > out->outbound_msat || p.amt_to_forward > out->capacity_msat) {
        wire::failure::TemporaryChannelFailure failure;
        failure.channel_update = our_update(false);
        return Refusal{failure, "the outgoing channel can send " + std::to_string(out->outbound_msat) +
                                    " msat now, not " + std::to_string(p.amt_to_forward)};
    }
    // Cannot wrap, since the fee check refused smaller incoming amounts. Anything paid above our
    // fee is kept and counted too.
    return Forward{in.amount_msat - p.amt_to_forward};
}

}  // namespace ln::payment
