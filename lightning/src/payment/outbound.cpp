/*
 * Settles what a payment of an invoice will send, turns a chosen route into the payloads of its
 * onion, and derives the key that onion is built with. The functions share no state and work from
 * their arguments alone, so the same input gives the same result. A refusal to pay comes back as a
 * typed PaymentFailure that carries a sentence, while a route that cannot be turned into an onion
 * gives a plain error.
 */
#include "payment/outbound.hpp"

#include "crypto/hash.hpp"
#include "encoding/hex.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace ln::payment {

// The checks run in a fixed order and the first that fails names the failure, so an invoice that
// is both expired and already paid is reported as InvoiceExpired.
std::expected<std::uint64_t, PaymentFailure> payable_amount(const invoice::Invoice& invoice,
                                                            std::optional<std::uint64_t> amount_msat,
                                                            const SendContext& context) {
    using Kind = PaymentFailureKind;
    const auto refuse = [](Kind kind, std::string message) {
        return std::unexpected(payment_failure(kind, std::move(message)));
    };
    if (invoice.network != context.network)
        return refuse(Kind::WrongNetwork, "the invoice is for " + std::string(network_name(invoice.network)) +
                                              ", this node is on " + std::string(network_name(context.network)));
    if (invoice.payee == context.own_node_id) return refuse(Kind::OwnInvoice, "the invoice is this node's own");
    if (invoice.is_expired(context.now_unix)) return refuse(Kind::InvoiceExpired, "the invoice has expired");
    // Succeeded and Pending are the two statuses that block. An earlier payment that ended in
    // another way, or none at all, lets the invoice be tried.
    if (context.earlier == PaymentStatus::Succeeded) return refuse(Kind::AlreadyPaid, "the invoice is already paid");
    if (context.earlier == PaymentStatus::Pending)
        return refuse(Kind::AlreadyBeingPaid, "the invoice is already being paid");
    // A given amount replaces the invoice's when it is not lower. For an invoice of 1000 msat,
    // 1500 returns 1500, while 999 is refused with 1000 in the failure's amount_msat.
    if (amount_msat) {
        if (*amount_msat == 0) return refuse(Kind::AmountMissing, "the amount must be at least 1 millisatoshi");
        if (invoice.amount_msat && *amount_msat < *invoice.amount_msat) {
            auto below = payment_failure(Kind::AmountBelowInvoice, "the amount of " + std::to_string(*amount_msat) +
                                                                       " msat is below the invoice's " +
                                                                       std::to_string(*invoice.amount_msat) + " msat");
            below.amount_msat = *invoice.amount_msat;
            return std::unexpected(std::move(below));
        }
        return *amount_msat;
    }
    if (invoice.amount_msat) return *invoice.amount_msat;
    return refuse(Kind::AmountMissing, "the invoice has no amount: say how much to pay");
}

Result<std::vector<onion::OnionHop>> onion_hops(const routing::Route& route, const invoice::Invoice& invoice,
                                        std::uint64_t total_msat) {
    std::vector<onion::OnionHop> hops;
    // Each payload but the last describes the hop after it. With three hops, payload 0 carries the
    // values of hop 1, payload 1 those of hop 2, and payload 2 hop 2's own. An empty route gives
    // an empty list.
    for (std::size_t i = 0; i < route.hops.size(); ++i) {
        const auto& hop = route.hops[i];
        auto node = crypto::PublicKey::parse(hop.node_id);
        if (!node) return fail("the route holds a node id that is not a public key");
        std::vector<std::uint8_t> payload;
        if (i + 1 < route.hops.size()) {
            const auto& next = route.hops[i + 1];
            payload = onion::encode_hop_payload(
                onion::ForwardPayload{next.amount_msat, next.cltv_expiry, next.short_channel_id});
        } else {
            onion::FinalPayload final_payload;
            final_payload.amt_to_forward = hop.amount_msat;
            final_payload.outgoing_cltv_value = hop.cltv_expiry;
            // When a payment of 1000 msat is split into 600 and 400, amt_to_forward holds the
            // part's own amount and total_msat stays 1000 in both.
            final_payload.payment_data = onion::PaymentData{invoice.payment_secret, total_msat};
            final_payload.payment_metadata = invoice.metadata;
            payload = onion::encode_hop_payload(final_payload);
        }
        hops.push_back(onion::OnionHop{*node, std::move(payload)});
    }
    return hops;
}

crypto::PrivateKey onion_session_key(const crypto::PrivateKey& node_key, const crypto::Bytes32& payment_hash,
                                     std::span<const std::uint8_t> channel, std::uint64_t htlc_id) {
    std::vector<std::uint8_t> data;
    // The label keeps this key apart from other values derived from the node key. Changing it, or
    // the order of the fields below, makes the keys of HTLCs already sent impossible to derive
    // again.
    const std::string_view label = "korvalt onion session key";
    data.insert(data.end(), label.begin(), label.end());
    data.insert(data.end(), payment_hash.begin(), payment_hash.end());
    data.insert(data.end(), channel.begin(), channel.end());
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(htlc_id >> shift));
    for (std::uint32_t counter = 0;; ++counter) {
        // The counter byte is the last one and is popped after a miss, so every try hashes the
        // same prefix with a different ending.
        data.push_back(static_cast<std::uint8_t>(counter));
        auto digest = crypto::hmac_sha256(node_key.bytes(), data);
        auto key = crypto::PrivateKey::from_bytes(digest);
        // The digest is the raw form of the secret key, so the copy is wiped on success and
        // failure alike.
        OPENSSL_cleanse(digest.data(), digest.size());
        // A digest outside the curve's order (odds of 2^-128) takes the next counter.
        if (key) return std::move(*key);
        data.pop_back();
    }
}

}  // namespace ln::payment
