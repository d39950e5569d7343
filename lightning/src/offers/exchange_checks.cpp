/*
 * Compares the forms of one exchange record by record and then checks what the two sides agreed
 * on: chain, quantity, amount, signer and expiry. Both public checks begin by proving that the
 * later form repeats the earlier one's fields exactly, so the values read afterwards are the
 * agreed ones. The first rule broken ends the check with a Refusal. Nothing is stored between
 * calls.
 */
#include "offers/exchange_checks.hpp"

#include "channel/amounts.hpp"
#include "offers/merkle.hpp"

#include <algorithm>

namespace ln::offers {

namespace {

using Refused = std::unexpected<Refusal>;

Refused refuse(std::string reason, std::optional<std::uint64_t> field = std::nullopt) {
    return Refused(Refusal{std::move(reason), field});
}

//! The records of `bytes` whose type passes `keep`, in order (the bytes were read before).
template <class Keep>
std::vector<wire::TlvRecord> records_where(crypto::ByteView bytes, Keep keep) {
    // The callback accepts every type, so unknown records are compared too. Bytes that fail to
    // read would give an empty list, not an error, which is why callers must pass forms already
    // read.
    auto records = wire::read_tlv_stream(bytes, [](std::uint64_t) { return true; }).value_or(std::vector<wire::TlvRecord>{});
    std::erase_if(records, [&](const wire::TlvRecord& r) { return !keep(r.type); });
    return records;
}

// Type 0 is left out here but counts as a request type below, so a request may carry it without
// differing from the offer.
bool is_offer_type(std::uint64_t type) {
    return (type >= 1 && type <= 79) || (type >= 1000000000 && type <= 1999999999);
}

// These ranges take in the offer's as well, so one comparison covers both the offer fields and the
// request's own. Signature types stay out of it.
bool is_request_type(std::uint64_t type) {
    return (type <= 159 || (type >= 1000000000 && type <= 2999999999)) && !is_signature_type(type);
}

//! The first type where the two record lists differ.
std::optional<std::uint64_t> first_difference(const std::vector<wire::TlvRecord>& a,
                                              const std::vector<wire::TlvRecord>& b) {
    // Walks both lists by position, so order and values count as well as types. With types 10, 22
    // against 22 alone, position 0 differs and 10 is returned; if `a` merely ends early, the next
    // type of `b` is.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i >= a.size()) return b[i].type;
        if (i >= b.size() || a[i] != b[i]) return a[i].type;
    }
    return std::nullopt;
}

// A form that names no chain stands for bitcoin_chain(), so on another chain the field must be
// present.
bool chain_is(const std::optional<wire::InvoiceRequest::InvreqChain>& named, const crypto::Bytes32& chain) {
    return (named ? named->chain : bitcoin_chain()) == chain;
}

constexpr std::uint64_t INVREQ_CHAIN = 80, INVREQ_AMOUNT = 82, INVREQ_QUANTITY = 86;
constexpr std::uint64_t INVOICE_AMOUNT = 170, INVOICE_NODE_ID = 176, INVOICE_CREATED_AT = 164;

}  // namespace

// An explicit request amount wins, even for an offer priced in a currency. Otherwise 1000 msat
// with quantity 3 gives 3000, and a missing quantity counts as 1. An overflowing product gives no
// amount.
std::optional<std::uint64_t> expected_amount(const wire::InvoiceRequest& request) {
    if (request.invreq_amount) return request.invreq_amount->msat;
    if (!request.offer_amount || request.offer_currency) return std::nullopt;
    const std::uint64_t quantity = request.invreq_quantity ? request.invreq_quantity->quantity : 1;
    return channel::checked_mul(request.offer_amount->amount, quantity);
}

std::expected<void, Refusal> check_request_for_offer(const Offer& offer, const InvoiceRequest& request,
                                                     const crypto::Bytes32& chain, std::uint64_t now) {
    const auto& tlv = request.tlv;
    const auto ours = records_where(offer.bytes, is_offer_type);
    const auto theirs = records_where(request.bytes, is_offer_type);
    // Must come first: the quantity and price rules below read the offer's own fields and apply
    // them to the request.
    if (auto field = first_difference(ours, theirs)) return refuse("the offer fields are not our offer's", *field);
    if (auto answerable = check_offer_answerable(offer, chain, now); !answerable)
        return refuse(answerable.error().message);
    if (!chain_is(tlv.invreq_chain, chain)) return refuse("the request is for another chain", INVREQ_CHAIN);

    const auto& quantity_max = offer.tlv.offer_quantity_max;
    if (quantity_max) {
        if (!tlv.invreq_quantity) return refuse("the offer needs a quantity", INVREQ_QUANTITY);
        const std::uint64_t quantity = tlv.invreq_quantity->quantity;
        // A maximum of 0 means no upper limit, yet a quantity of 0 is still refused. With a
        // maximum of 5, 1 to 5 pass and 6 does not.
        if (quantity == 0 || (quantity_max->max != 0 && quantity > quantity_max->max))
            return refuse("the quantity is outside what the offer allows", INVREQ_QUANTITY);
    } else if (tlv.invreq_quantity) {
        return refuse("the offer takes no quantity", INVREQ_QUANTITY);
    }

    // Without an offer price there is nothing to multiply, so any amount above zero is accepted
    // whatever the quantity.
    if (!offer.tlv.offer_amount) {
        if (!tlv.invreq_amount) return refuse("the offer has no amount, so the request must name one", INVREQ_AMOUNT);
        if (tlv.invreq_amount->msat == 0) return refuse("the amount is zero", INVREQ_AMOUNT);
        return {};
    }
    if (offer.tlv.offer_currency) return refuse("offers priced in a currency are not answered");
    const std::uint64_t quantity = tlv.invreq_quantity ? tlv.invreq_quantity->quantity : 1;
    const auto price = channel::checked_mul(offer.tlv.offer_amount->amount, quantity);
    if (!price) return refuse("the amount for this quantity overflows", INVREQ_QUANTITY);
    // Paying more is allowed: at a price of 3000 msat, 2999 is refused and 3500 passes. A request
    // without an amount accepts the price as it stands.
    if (tlv.invreq_amount && tlv.invreq_amount->msat < *price)
        return refuse("the amount is below the offer's price", INVREQ_AMOUNT);
    return {};
}

std::expected<void, Refusal> check_invoice_for_request(const InvoiceRequest& request, const Invoice& invoice,
                                                       const crypto::Bytes32& chain, std::uint64_t now,
                                                       const std::optional<crypto::PublicKey>& sent_to) {
    const auto& req = request.tlv;
    const auto& inv = invoice.tlv;
    const auto asked = records_where(request.bytes, is_request_type);
    const auto mirrored = records_where(invoice.bytes, is_request_type);
    if (auto field = first_difference(asked, mirrored))
        return refuse("the invoice does not repeat our request's fields", *field);
    if (!chain_is(req.invreq_chain, chain)) return refuse("the invoice is for another chain", INVREQ_CHAIN);

    // This field and `invoice_amount` are dereferenced without a test, so the invoice must come
    // from a reader that requires both.
    const auto& node_id = inv.invoice_node_id->node_id;
    if (req.offer_issuer_id) {
        if (node_id != req.offer_issuer_id->id) return refuse("the invoice is not signed by the offer's issuer", INVOICE_NODE_ID);
    } else if (req.offer_paths) {
        // With paths but no issuer id, the offer names no signer, so the caller must supply the
        // node it used; an empty `sent_to` is refused.
        if (!sent_to || node_id != *sent_to)
            return refuse("the invoice is not signed by the node our request went to", INVOICE_NODE_ID);
    }

    const auto amount = expected_amount(req);
    if (!amount) return refuse("the amount we asked for is unknown", INVOICE_AMOUNT);
    // Exact in both directions, unlike the request check: if we offered 3500 msat for a price of
    // 3000, the invoice must say 3500.
    if (inv.invoice_amount->msat != *amount) return refuse("the invoice amount is not what we asked for", INVOICE_AMOUNT);

    // The expiry second itself still counts as valid.
    if (now > invoice_expires_at(inv)) return refuse("the invoice has expired", INVOICE_CREATED_AT);
    return {};
}

}  // namespace ln::offers
