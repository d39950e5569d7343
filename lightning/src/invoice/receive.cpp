/*
 * Issues an invoice payable to this node together with the record needed to recognise and claim
 * its payment. The request is checked first, then a random nonce and payment secret are drawn, the
 * preimage is derived from the node key and the nonce, and its hash goes into both the record and
 * the signed invoice.
 */
#include "invoice/receive.hpp"

#include "crypto/random.hpp"
#include "invoice/invoice.hpp"
#include "invoice/prefix.hpp"
#include "invoice/utf8.hpp"

#include <openssl/crypto.h>

namespace ln::invoice {

namespace {

// Keeps preimages apart from anything else a future feature might derive from the node key.
constexpr std::string_view PREIMAGE_LABEL = "korvalt inbound payment preimage";

}  // namespace

// Deterministic: the same key and nonce give the same preimage again, so the nonce in the record
// is enough to claim later.
SecureBytes inbound_preimage(const crypto::PrivateKey& node_key, const crypto::Bytes32& nonce) {
    SecureBytes message(PREIMAGE_LABEL.begin(), PREIMAGE_LABEL.end());
    message.insert(message.end(), nonce.begin(), nonce.end());
    auto mac = crypto::hmac_sha256(node_key.bytes(), message);
    SecureBytes preimage(mac.begin(), mac.end());
    // The result has its own copy; without this the array on the stack would still hold the
    // preimage after the return.
    OPENSSL_cleanse(mac.data(), mac.size());
    return preimage;
}

Result<InboundPayment> create_inbound_payment(const ReceiveRequest& request,
                                              const crypto::PrivateKey& node_key) {
    if (request.description.size() > MAX_FIELD_BYTES) return fail("the description is longer than 639 bytes");
    if (!is_valid_utf8(request.description)) return fail("the description is not valid UTF-8");
    if (request.amount_msat && (*request.amount_msat == 0 || *request.amount_msat > MAX_AMOUNT_MSAT))
        return fail("the amount must be between 1 millisatoshi and 21 million bitcoin");
    if (request.expiry_secs == 0) return fail("the expiry must be at least 1 second");

    InboundPayment payment;
    crypto::secure_random_bytes(payment.preimage_nonce);
    crypto::secure_random_bytes(payment.payment_secret);
    // The preimage exists here only as a temporary; the record gets its hash and the nonce.
    payment.payment_hash = crypto::sha256(inbound_preimage(node_key, payment.preimage_nonce));
    payment.amount_msat = request.amount_msat;
    payment.description = request.description;
    payment.created_at = request.now;
    payment.expiry_secs = request.expiry_secs;

    Invoice invoice;
    invoice.network = request.network;
    invoice.amount_msat = request.amount_msat;
    invoice.timestamp = request.now;
    invoice.payment_hash = payment.payment_hash;
    invoice.payment_secret = payment.payment_secret;
    // Set even when the text is empty, because encode needs a description or a description hash.
    invoice.description = request.description;
    invoice.expiry = request.expiry_secs;
    invoice.min_final_cltv_expiry = request.min_final_cltv_expiry;
    invoice.route_hints = request.route_hints;
    // What a payer must support to reach us: the onion format and the payment secret; we take
    // a payment in several parts too.
    invoice.features.set_required(Feature::VarOnionOptin);
    invoice.features.set_required(Feature::PaymentSecret);
    invoice.features.set_optional(Feature::BasicMpp);
    auto text = encode(invoice, node_key);
    // A failed encode returns no record, so a hash and secret without an invoice never reach the
    // caller.
    if (!text) return std::unexpected(text.error());
    payment.bolt11 = std::move(*text);
    return payment;
}

}  // namespace ln::invoice
