// Offers (`lno` text): reading one with every check BOLT 12 gives its reader, writing ours, and
// whether one can be answered on our chain at a given time.
#pragma once

#include "wire/messages.hpp"

#include <string>
#include <string_view>

namespace ln::offers {

struct Offer {
    wire::Offer tlv;
    //! The TLV stream as read or written: invoice requests copy these records unchanged.
    std::vector<std::uint8_t> bytes;
};

//! Reads an offer's TLV stream. Refused: types outside 1–79 and 1000000000–1999999999, unknown
//! even types or features, malformed fields or text, an amount of zero or without a
//! description, a currency without an amount, no `offer_chains` entry, a path without hops,
//! neither an issuer id nor a path.
Result<Offer> parse_offer(crypto::ByteView bytes);

//! Reads `lno1...` text (see bolt12_string.hpp) and its stream.
Result<Offer> decode_offer(std::string_view text);

//! Encodes `tlv` and reads it back through parse_offer, so only an offer we would accept leaves.
Result<Offer> make_offer(const wire::Offer& tlv);

std::string encode_offer(const Offer& offer);

//! The chains the offer is for: `offer_chains`, or bitcoin alone when it has none.
std::vector<crypto::Bytes32> offer_chains(const wire::Offer& tlv);

//! Whether a payer on `chain` may answer the offer at `now` (seconds since 1970): the chain must
//! be one of the offer's and the offer not past its absolute expiry.
Result<void> check_offer_answerable(const Offer& offer, const crypto::Bytes32& chain, std::uint64_t now);

//! The bitcoin main chain's hash, which offers imply when they name none.
crypto::Bytes32 bitcoin_chain();

}  // namespace ln::offers
