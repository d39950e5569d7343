/*
 * Turns an offer and the payer's choices into a signed invoice request: the offer's bytes are
 * decoded as the start of the request, the payer's fields are laid over them, and the signed
 * result is checked against the offer before it is returned.
 */
#include "offers/request_builder.hpp"

#include "offers/exchange_checks.hpp"
#include "offers/field_rules.hpp"

namespace ln::offers {

Result<InvoiceRequest> request_invoice(const Offer& offer, const RequestTerms& terms,
                                       const crypto::PrivateKey& payer_key) {
    if (terms.metadata.size() < MIN_REQUEST_METADATA)
        return fail("invoice request: the metadata must be at least 16 unpredictable bytes");
    // The offer's records are valid request records of the same types, unknown ones included.
    auto tlv = wire::InvoiceRequest::decode(offer.bytes);
    if (!tlv) return std::unexpected(tlv.error());
    tlv->invreq_metadata = wire::InvoiceRequest::InvreqMetadata{terms.metadata};
    // BOLT 12 reads a missing chain as Bitcoin's, so only another chain is written out.
    if (terms.chain != bitcoin_chain()) tlv->invreq_chain = wire::InvoiceRequest::InvreqChain{terms.chain};
    if (terms.amount_msat) tlv->invreq_amount = wire::InvoiceRequest::InvreqAmount{*terms.amount_msat};
    if (terms.quantity) tlv->invreq_quantity = wire::InvoiceRequest::InvreqQuantity{*terms.quantity};
    if (terms.payer_note) {
        const std::vector<std::uint8_t> note(terms.payer_note->begin(), terms.payer_note->end());
        if (auto ok = check_utf8(note, "the payer note"); !ok) return std::unexpected(ok.error());
        tlv->invreq_payer_note = wire::InvoiceRequest::InvreqPayerNote{note};
    }
    tlv->invreq_payer_id = wire::InvoiceRequest::InvreqPayerId{payer_key.public_key()};
    // Signing waits until the last field is set, because the signature covers them; the payer id
    // above must belong to this same key.
    auto request = sign_invoice_request(std::move(*tlv), payer_key);
    if (!request) return request;
    if (auto ok = check_request_for_offer(offer, *request, terms.chain, terms.now); !ok)
        return fail("invoice request: " + ok.error().reason);
    return request;
}

}  // namespace ln::offers
