// BOLT 12 invoices (`lni` text, or the `invoice` record of an onion message): reading one with
// the checks that need nothing but the invoice itself, and signing ours.
#pragma once

#include "crypto/secp256k1.hpp"
#include "wire/messages.hpp"

#include <string>
#include <string_view>

namespace ln::offers {

//! An invoice without `invoice_relative_expiry` is payable for two hours after its creation.
inline constexpr std::uint64_t DEFAULT_INVOICE_EXPIRY = 7200;

struct Invoice {
    wire::Invoice tlv;
    std::vector<std::uint8_t> bytes;  // the TLV stream as signed
};

//! Reads an invoice's TLV stream. Refused: unknown even types or features, malformed fields or
//! text, no `invoice_amount`, `invoice_created_at`, `invoice_payment_hash` or `invoice_node_id`,
//! no `invoice_paths`, a path without hops, `invoice_blindedpay` missing or not one per path,
//! no path whose payinfo features we know, and a `signature` missing or not `invoice_node_id`'s.
Result<Invoice> parse_invoice(crypto::ByteView bytes);

//! Reads `lni1...` text and its stream.
Result<Invoice> decode_invoice(std::string_view text);

std::string encode_invoice(const Invoice& invoice);

//! Signs `tlv` with the key behind `invoice_node_id` and reads it back through parse_invoice.
Result<Invoice> sign_invoice(wire::Invoice tlv, const crypto::PrivateKey& node_key);

//! The paths a payer may use, in the invoice's order of preference: those whose payinfo
//! features have no unknown even bit.
std::vector<std::size_t> usable_paths(const wire::Invoice& tlv);

//! When the invoice stops being payable (seconds since 1970), saturating rather than wrapping.
std::uint64_t invoice_expires_at(const wire::Invoice& tlv);

}  // namespace ln::offers
