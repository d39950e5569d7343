// Reader rules that offers, invoice requests and invoices share: the type ranges a form may use,
// text that must be UTF-8, feature fields whose unknown even bits refuse the whole form, and
// blinded paths that must have hops.
#pragma once

#include "wire/messages.hpp"
#include "wire/tlv.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace ln::offers {

using TypeRange = std::pair<std::uint64_t, std::uint64_t>;  // inclusive

//! Splits `bytes` into records; every record outside `ranges` (signatures aside when
//! `signatures_allowed`) is refused, whatever its parity.
Result<std::vector<wire::TlvRecord>> read_records(crypto::ByteView bytes, std::initializer_list<TypeRange> ranges,
                                                  bool signatures_allowed, std::string_view form);

//! The field's bytes must be well-formed UTF-8.
Result<void> check_utf8(crypto::ByteView text, std::string_view field);

//! Refuses a feature field with an even bit not in `known_even` (odd bits are ignored).
Result<void> check_features(crypto::ByteView features, std::initializer_list<std::size_t> known_even,
                            std::string_view field);

//! Every path must have at least one hop.
Result<void> check_paths(const std::vector<wire::BlindedPath>& paths, std::string_view field);

//! The offer fields every form carries, checked as an offer's reader checks them.
template <class Stream>
Result<void> check_offer_fields(const Stream& s) {
    if (s.offer_currency) {
        if (auto ok = check_utf8(s.offer_currency->iso4217, "offer_currency"); !ok) return ok;
    }
    if (s.offer_description) {
        if (auto ok = check_utf8(s.offer_description->description, "offer_description"); !ok) return ok;
    }
    if (s.offer_issuer) {
        if (auto ok = check_utf8(s.offer_issuer->issuer, "offer_issuer"); !ok) return ok;
    }
    if (s.offer_chains && s.offer_chains->chains.empty()) return fail("offer_chains names no chain");
    if (s.offer_features) {
        if (auto ok = check_features(s.offer_features->features, {}, "offer_features"); !ok) return ok;
    }
    if (s.offer_paths) {
        if (auto ok = check_paths(s.offer_paths->paths, "offer_paths"); !ok) return ok;
    }
    return {};
}

//! The checks of the offer's and the request's fields that a request and an invoice (which
//! mirrors them) share.
template <class Stream>
Result<void> check_request_fields_shared(const Stream& s) {
    if (auto ok = check_offer_fields(s); !ok) return ok;
    if (s.invreq_features) {
        if (auto ok = check_features(s.invreq_features->features, {}, "invreq_features"); !ok) return ok;
    }
    if (s.invreq_payer_note) {
        if (auto ok = check_utf8(s.invreq_payer_note->note, "invreq_payer_note"); !ok) return ok;
    }
    if (s.invreq_paths) {
        if (auto ok = check_paths(s.invreq_paths->paths, "invreq_paths"); !ok) return ok;
    }
    return {};
}

//! The text of a UTF-8 field (already checked).
inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace ln::offers
