#include "payment/outbound.hpp"

#include "crypto/hash.hpp"
#include "encoding/hex.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace ln::payment {

Result<OneHopPlan> plan_one_hop(const invoice::Invoice& invoice, std::optional<std::uint64_t> amount_msat,
                                const SendContext& context, std::span<const ChannelDetails> channels) {
    if (invoice.network != context.network)
        return fail("the invoice is for " + std::string(network_name(invoice.network)) + ", this node is on " +
                    std::string(network_name(context.network)));
    if (invoice.payee == context.own_node_id) return fail("the invoice is this node's own");
    if (invoice.is_expired(context.now_unix)) return fail("the invoice has expired");
    if (context.earlier == store::PaymentStatusCode::Succeeded) return fail("the invoice is already paid");
    if (context.earlier == store::PaymentStatusCode::Pending) return fail("the invoice is already being paid");

    std::uint64_t amount = 0;
    if (amount_msat) {
        if (*amount_msat == 0) return fail("the amount must be at least 1 millisatoshi");
        if (invoice.amount_msat && *amount_msat < *invoice.amount_msat)
            return fail("the amount of " + std::to_string(*amount_msat) + " msat is below the invoice's " +
                        std::to_string(*invoice.amount_msat) + " msat");
        amount = *amount_msat;
    } else if (invoice.amount_msat) {
        amount = *invoice.amount_msat;
    } else {
        return fail("the invoice has no amount: say how much to pay");
    }

    const std::string payee = hex::encode(invoice.payee.bytes());
    const ChannelDetails* best = nullptr;
    bool any_channel = false;
    for (const auto& channel : channels) {
        if (channel.counterparty_node_id != invoice.payee) continue;
        any_channel = true;
        if (!channel.is_usable) continue;
        if (!best || channel.outbound_capacity_msat > best->outbound_capacity_msat) best = &channel;
    }
    if (!any_channel) return fail("no route to the payee: we have no channel with " + payee);
    if (!best) return fail("no route to the payee: our channel with " + payee + " is not ready or the peer is offline");
    if (best->outbound_capacity_msat < amount)
        return fail("the amount of " + std::to_string(amount) + " msat is more than we can send: " +
                    std::to_string(best->outbound_capacity_msat) + " msat is spendable over our channel with the payee");

    OneHopPlan plan;
    plan.channel = best->user_channel_id;
    plan.payee = invoice.payee;
    plan.amount_msat = amount;
    plan.cltv_expiry = context.block_height + static_cast<std::uint32_t>(invoice.min_final_cltv_expiry) +
                       FINAL_CLTV_SLACK;
    plan.payload.amt_to_forward = amount;
    plan.payload.outgoing_cltv_value = plan.cltv_expiry;
    plan.payload.payment_data = onion::PaymentData{invoice.payment_secret, amount};
    plan.payload.payment_metadata = invoice.metadata;
    return plan;
}

crypto::PrivateKey onion_session_key(const crypto::PrivateKey& node_key, const crypto::Bytes32& payment_hash,
                                     std::span<const std::uint8_t> channel, std::uint64_t htlc_id) {
    std::vector<std::uint8_t> data;
    const std::string_view label = "korvalt onion session key";
    data.insert(data.end(), label.begin(), label.end());
    data.insert(data.end(), payment_hash.begin(), payment_hash.end());
    data.insert(data.end(), channel.begin(), channel.end());
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(htlc_id >> shift));
    for (std::uint32_t counter = 0;; ++counter) {
        data.push_back(static_cast<std::uint8_t>(counter));
        auto digest = crypto::hmac_sha256(node_key.bytes(), data);
        auto key = crypto::PrivateKey::from_bytes(digest);
        OPENSSL_cleanse(digest.data(), digest.size());
        // A digest outside the curve's order (odds of 2^-128) takes the next counter.
        if (key) return std::move(*key);
        data.pop_back();
    }
}

}  // namespace ln::payment
