// The issuer's side of an offer: answering an invoice request for one of our offers with a
// signed invoice, or with the refusal to put in an `invoice_error`.
#pragma once

#include "offers/exchange_checks.hpp"

#include <optional>

namespace ln::offers {

//! What the issuing node decides; the rest is copied from the request.
struct InvoiceTerms {
    crypto::Bytes32 payment_hash{};
    std::uint64_t created_at = 0;  // seconds since 1970, also the time the request is checked at
    //! Left out when it is the default two hours.
    std::optional<std::uint32_t> relative_expiry;
    //! One or more blinded paths to us, each with its aggregate fees and CLTV delta.
    std::vector<wire::BlindedPath> paths;
    std::vector<wire::BlindedPayinfo> payinfo;
    bool multi_part_allowed = false;
    crypto::Bytes32 chain{};
};

//! The invoice for `request`, which must be for `offer` (ours), signed with `node_key`: the
//! offer's issuer key, or, for an offer without one, the key behind the blinded node id the
//! request reached. A request the offer does not allow gives the refusal to send back; terms we
//! could not sign (no path, paths and payinfo not paired, a key the offer does not name) are a
//! refusal without a field.
std::expected<Invoice, Refusal> answer_invoice_request(const Offer& offer, const InvoiceRequest& request,
                                                       const InvoiceTerms& terms, const crypto::PrivateKey& node_key);

}  // namespace ln::offers
