// The library's public invoice reader: the full decoder, flattened into plain values.
#include "lightning/bolt11.hpp"

#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"

namespace ln {

bool Bolt11Summary::is_expired(std::uint64_t now) const {
    // The last second still counts as valid: with timestamp 1000 and expiry 60, 1060 is not
    // expired and 1061 is. The first test keeps the unsigned subtraction from wrapping when now is
    // before the timestamp.
    return now > timestamp && now - timestamp > expiry;
}

Result<Bolt11Summary> decode_bolt11(std::string_view text) {
    auto invoice = invoice::decode(text);
    if (!invoice) return std::unexpected(invoice.error());
    Bolt11Summary out;
    out.network = invoice->network;
    out.amount_msat = invoice->amount_msat;
    // A missing description becomes empty text; in that case description_hash is set, as the
    // decoder demands one of the two.
    out.description = invoice->description.value_or("");
    if (invoice->description_hash) out.description_hash = hex::encode(*invoice->description_hash);
    out.payee = hex::encode(invoice->payee.bytes());
    out.payment_hash = hex::encode(invoice->payment_hash);
    out.timestamp = invoice->timestamp;
    out.expiry = invoice->expiry;
    out.min_final_cltv_expiry = invoice->min_final_cltv_expiry;
    return out;
}

}  // namespace ln
