// Creating invoices to be paid to this node: fresh payment hash and secret, signed by the node
// key. The preimage is never stored: it is derived from the node key and a random nonce that the
// store keeps, so a copy of the store alone cannot claim a payment.
#pragma once

#include "channel/htlc_deadlines.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "invoice/invoice.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ln::invoice {

struct ReceiveRequest {
    Network network = Network::Mainnet;
    std::optional<std::uint64_t> amount_msat;  // absent: the payer chooses
    std::string description;                   // UTF-8, at most 639 bytes
    std::uint64_t expiry_secs = 3600;
    std::uint64_t now = 0;  // seconds since 1970
    //! What the payer's HTLC must leave us before it expires (see channel/htlc_deadlines.hpp).
    std::uint64_t min_final_cltv_expiry = channel::INVOICE_MIN_FINAL_CLTV_EXPIRY;
    //! `r` fields: how a payer reaches us through the peers of our private channels.
    std::vector<RouteHint> route_hints;
};

//! What the store keeps of an invoice we issued; nothing in it is secret on its own.
struct InboundPayment {
    crypto::Bytes32 payment_hash{};
    crypto::Bytes32 payment_secret{};
    crypto::Bytes32 preimage_nonce{};
    std::optional<std::uint64_t> amount_msat;
    std::string description;
    std::uint64_t created_at = 0;
    std::uint64_t expiry_secs = 0;
    std::string bolt11;
};

//! The preimage of an inbound payment: HMAC-SHA-256 under the node key of the payment's nonce.
SecureBytes inbound_preimage(const crypto::PrivateKey& node_key, const crypto::Bytes32& nonce);

//! Draws a nonce and a payment secret, derives the preimage and signs the invoice. Fails with
//! "the description is longer than 639 bytes", "the description is not valid UTF-8", "the amount
//! must be between 1 millisatoshi and 21 million bitcoin" or "the expiry must be at least 1 second".
Result<InboundPayment> create_inbound_payment(const ReceiveRequest& request,
                                              const crypto::PrivateKey& node_key);

}  // namespace ln::invoice
