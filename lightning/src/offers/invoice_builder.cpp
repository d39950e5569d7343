/*
 * Builds the signed invoice that answers a request for one of our offers. The request is checked
 * first, then our own key and terms; the invoice starts as a decoding of the request's bytes, has
 * the issuer's fields set over it and goes to sign_invoice. A refusal about the request is passed
 * on as it came, while a fault on our side names no field.
 */
#include "offers/invoice_builder.hpp"

#include "offers/merkle.hpp"
#include "wire/features.hpp"

namespace ln::offers {

namespace {

std::unexpected<Refusal> ours_at_fault(std::string reason) {
    return std::unexpected(Refusal{"cannot issue the invoice: " + std::move(reason), std::nullopt});
}

}  // namespace

std::expected<Invoice, Refusal> answer_invoice_request(const Offer& offer, const InvoiceRequest& request,
                                                       const InvoiceTerms& terms, const crypto::PrivateKey& node_key) {
    if (auto ok = check_request_for_offer(offer, request, terms.chain, terms.created_at); !ok)
        return std::unexpected(ok.error());
    const auto node_id = node_key.public_key();
    if (offer.tlv.offer_issuer_id && offer.tlv.offer_issuer_id->id != node_id)
        return ours_at_fault("the key is not the offer's issuer id");
    if (terms.paths.empty() || terms.paths.size() != terms.payinfo.size())
        return ours_at_fault("each of one or more paths needs its payinfo");
    const auto amount = expected_amount(request.tlv);
    if (!amount) return ours_at_fault("the amount is unknown");

    // The request's records are valid invoice records of the same types, unknown ones included;
    // its signatures are not ours to copy.
    auto tlv = wire::Invoice::decode(request.bytes);
    if (!tlv) return ours_at_fault(tlv.error().message);
    tlv->signature.reset();
    // The reset above clears just the typed signature. A record of another type from 240 to 1000,
    // such as 300, sits in `unknown` and would otherwise travel into our invoice.
    std::erase_if(tlv->unknown, [](const wire::TlvRecord& r) { return is_signature_type(r.type); });

    tlv->invoice_paths = wire::Invoice::InvoicePaths{terms.paths};
    tlv->invoice_blindedpay = wire::Invoice::InvoiceBlindedpay{terms.payinfo};
    tlv->invoice_created_at = wire::Invoice::InvoiceCreatedAt{terms.created_at};
    if (terms.relative_expiry) tlv->invoice_relative_expiry = wire::Invoice::InvoiceRelativeExpiry{*terms.relative_expiry};
    tlv->invoice_payment_hash = wire::Invoice::InvoicePaymentHash{terms.payment_hash};
    tlv->invoice_amount = wire::Invoice::InvoiceAmount{*amount};
    if (terms.multi_part_allowed) {
        wire::FeatureBits features;
        // Set as optional, so a payer without multi-part support can still pay.
        features.set_optional(wire::Feature::BasicMpp);
        tlv->invoice_features = wire::Invoice::InvoiceFeatures{features.to_bytes()};
    }
    tlv->invoice_node_id = wire::Invoice::InvoiceNodeId{node_id};
    // Signing reads the invoice back, so a path without hops in the terms is caught here and
    // reported as our fault.
    auto invoice = sign_invoice(std::move(*tlv), node_key);
    if (!invoice) return ours_at_fault(invoice.error().message);
    return std::move(*invoice);
}

}  // namespace ln::offers
