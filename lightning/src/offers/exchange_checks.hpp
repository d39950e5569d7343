// The checks between the forms of one exchange: an invoice request against the offer it answers
// (the issuer's side) and an invoice against the request it answers (the payer's side). Both take
// forms that already passed their own readers, and the time and chain as values.
#pragma once

#include "offers/invoice.hpp"
#include "offers/invoice_request.hpp"
#include "offers/offer.hpp"

#include <expected>
#include <optional>
#include <string>

namespace ln::offers {

//! Why a form was refused: a sentence, and the TLV type at fault when there is one (an
//! `invoice_error` names it to the sender).
struct Refusal {
    std::string reason;
    std::optional<std::uint64_t> field;

    bool operator==(const Refusal&) const = default;
};

//! An invoice request for `offer` (ours), on `chain`, at `now`. Refused when its offer fields
//! are not exactly the offer's, the offer has expired, the chain is not ours, the quantity breaks
//! `offer_quantity_max`, or the amount is missing or below the offer's price (an offer priced in
//! a currency cannot be checked here and is refused).
std::expected<void, Refusal> check_request_for_offer(const Offer& offer, const InvoiceRequest& request,
                                                     const crypto::Bytes32& chain, std::uint64_t now);

//! What `request` must pay: `invreq_amount`, else the offer's amount times the quantity (in
//! msat; an offer priced in a currency gives none).
std::optional<std::uint64_t> expected_amount(const wire::InvoiceRequest& request);

//! An invoice for `request` (ours), on `chain`, at `now`. `sent_to` is the final blinded node id
//! the request went to when the offer had paths and no issuer id. Refused when the request's
//! fields are not mirrored exactly, the chain is not ours, the signer is not the node the offer
//! names, the amount differs from what we asked (or offered), or the invoice has expired.
std::expected<void, Refusal> check_invoice_for_request(const InvoiceRequest& request, const Invoice& invoice,
                                                       const crypto::Bytes32& chain, std::uint64_t now,
                                                       const std::optional<crypto::PublicKey>& sent_to);

}  // namespace ln::offers
