// The payer's side of an offer: the signed invoice request that asks its issuer for an invoice.
#pragma once

#include "offers/invoice_request.hpp"
#include "offers/offer.hpp"

#include <optional>
#include <string>

namespace ln::offers {

//! What the payer chooses; the rest comes from the offer.
struct RequestTerms {
    //! Unpredictable bytes, at least 16: the invoice repeats them, and they make each request's
    //! Merkle leaves unguessable.
    std::vector<std::uint8_t> metadata;
    //! Required when the offer names no amount; otherwise at least the offer's price.
    std::optional<std::uint64_t> amount_msat;
    //! Required exactly when the offer has `offer_quantity_max`.
    std::optional<std::uint64_t> quantity;
    std::optional<std::string> payer_note;
    crypto::Bytes32 chain{};
    std::uint64_t now = 0;  // seconds since 1970
};

inline constexpr std::size_t MIN_REQUEST_METADATA = 16;

//! The request for `offer`, signed with `payer_key` (a key for this request alone). Fails when
//! the issuer would refuse it (see check_request_for_offer), so nothing doomed is sent.
Result<InvoiceRequest> request_invoice(const Offer& offer, const RequestTerms& terms,
                                       const crypto::PrivateKey& payer_key);

}  // namespace ln::offers
