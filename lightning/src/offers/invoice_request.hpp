// Invoice requests (`lnr` text, or the `invoice_request` record of an onion message): reading
// one with the checks that need nothing but the request itself, and signing ours.
#pragma once

#include "crypto/secp256k1.hpp"
#include "wire/messages.hpp"

#include <string>
#include <string_view>

namespace ln::offers {

struct InvoiceRequest {
    wire::InvoiceRequest tlv;
    //! The TLV stream as signed: the invoice answering it copies these records.
    std::vector<std::uint8_t> bytes;
};

//! Reads a request's TLV stream. Refused: non-signature types outside 0–159 and
//! 1000000000–2999999999, unknown even types or features, malformed fields or text, no
//! `invreq_metadata` or `invreq_payer_id`, a path without hops, a BIP 353 name with other than
//! letters, digits, '-', '_' and '.', and a `signature` missing or not made by `invreq_payer_id`.
Result<InvoiceRequest> parse_invoice_request(crypto::ByteView bytes);

//! Reads `lnr1...` text and its stream.
Result<InvoiceRequest> decode_invoice_request(std::string_view text);

std::string encode_invoice_request(const InvoiceRequest& request);

//! Signs `tlv` (its signature replaced) with the key behind `invreq_payer_id` and reads the
//! result back through parse_invoice_request. Fails when the key does not match.
Result<InvoiceRequest> sign_invoice_request(wire::InvoiceRequest tlv, const crypto::PrivateKey& payer_key);

}  // namespace ln::offers
