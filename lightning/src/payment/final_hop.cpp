#include "payment/final_hop.hpp"

#include "crypto/hash.hpp"

#include <algorithm>

namespace ln::payment {
namespace {

Refusal unknown_details(const ArrivingHtlc& htlc, const FinalHopContext& context, std::string reason) {
    wire::failure::IncorrectOrUnknownPaymentDetails failure;
    failure.htlc_msat = htlc.amount_msat;
    failure.height = context.block_height;
    return Refusal{failure, std::move(reason)};
}

}  // namespace

FinalDecision decide_final_htlc(const std::optional<invoice::InboundPayment>& invoice, const ArrivingHtlc& htlc,
                                const onion::FinalPayload& payload, const crypto::PrivateKey& node_key,
                                const FinalHopContext& context) {
    // What the onion promised must be what the HTLC carries: anything else means a hop before
    // us took more than it should have.
    if (payload.outgoing_cltv_value > htlc.cltv_expiry) {
        wire::failure::FinalIncorrectCltvExpiry failure;
        failure.cltv_expiry = htlc.cltv_expiry;
        return Refusal{failure, "the HTLC expires at " + std::to_string(htlc.cltv_expiry) + ", the onion said " +
                                    std::to_string(payload.outgoing_cltv_value)};
    }
    if (payload.amt_to_forward > htlc.amount_msat) {
        wire::failure::FinalIncorrectHtlcAmount failure;
        failure.incoming_htlc_amt = htlc.amount_msat;
        return Refusal{failure, "the HTLC carries " + std::to_string(htlc.amount_msat) + " msat, the onion said " +
                                    std::to_string(payload.amt_to_forward)};
    }
    if (!invoice) return unknown_details(htlc, context, "no invoice of ours has this payment hash");
    if (!payload.payment_data || payload.payment_data->payment_secret != invoice->payment_secret)
        return unknown_details(htlc, context, "the payment secret is missing or wrong");
    if (context.already_claimed) return unknown_details(htlc, context, "the invoice was paid already");
    if (context.now_unix > invoice->created_at + invoice->expiry_secs)
        return unknown_details(htlc, context, "the invoice has expired");
    if (htlc.cltv_expiry < context.block_height + context.min_final_cltv_expiry)
        return unknown_details(htlc, context,
                               "the HTLC expires at block " + std::to_string(htlc.cltv_expiry) + ", less than " +
                                   std::to_string(context.min_final_cltv_expiry) + " blocks from now");
    // A part of a multi-part payment is judged by the whole it promises (total_msat); the
    // caller holds it until the parts add up.
    const std::uint64_t paying = std::max(payload.total_msat(), htlc.amount_msat);
    if (invoice->amount_msat) {
        if (paying < *invoice->amount_msat)
            return unknown_details(htlc, context, "it pays " + std::to_string(paying) + " msat of the invoice's " +
                                                      std::to_string(*invoice->amount_msat));
        // BOLT 4: more than twice the amount is a mistake the payer should hear about.
        if (paying > 2 * *invoice->amount_msat)
            return unknown_details(htlc, context, "it pays more than twice the invoice's amount");
    }
    auto preimage = invoice::inbound_preimage(node_key, invoice->preimage_nonce);
    if (crypto::sha256(preimage) != htlc.payment_hash)
        return unknown_details(htlc, context, "the stored invoice does not derive its own payment hash");
    return Claim{std::move(preimage)};
}

}  // namespace ln::payment
