/*
 * Reads, writes and judges offers. Bytes, decoded from text where needed, are held to the offer's
 * type ranges, decoded into fields and checked for combinations that do not fit together; no
 * signature is involved. make_offer encodes fields and sends them through the same reader. Chain
 * and expiry are left to check_offer_answerable, so an expired offer still parses.
 */
#include "offers/offer.hpp"

#include "bitcoin/network.hpp"
#include "offers/bolt12_string.hpp"
#include "offers/field_rules.hpp"

#include <algorithm>

namespace ln::offers {

namespace {

constexpr std::string_view PREFIX = "lno";

}  // namespace

crypto::Bytes32 bitcoin_chain() { return bitcoin::genesis_hash(Network::Mainnet); }

Result<Offer> parse_offer(crypto::ByteView bytes) {
    // Types 0 and 80 both fall outside the first range, and `false` means signature types get no
    // exemption.
    auto records = read_records(bytes, {{1, 79}, {1000000000, 1999999999}}, false, "offer");
    if (!records) return std::unexpected(records.error());
    auto tlv = wire::Offer::decode(bytes);
    if (!tlv) return std::unexpected(tlv.error());
    if (auto ok = check_offer_fields(*tlv); !ok) return fail("offer: " + ok.error().message);
    if (tlv->offer_amount) {
        if (tlv->offer_amount->amount == 0) return fail("offer: the amount is zero");
        if (!tlv->offer_description) return fail("offer: an amount without a description");
    } else if (tlv->offer_currency) {
        return fail("offer: a currency without an amount");
    }
    // An empty `offer_paths` gives no way to reach the issuer either.
    const bool has_path = tlv->offer_paths && !tlv->offer_paths->paths.empty();
    if (!tlv->offer_issuer_id && !has_path) return fail("offer: neither an issuer id nor a path");
    return Offer{std::move(*tlv), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Result<Offer> decode_offer(std::string_view text) {
    auto decoded = decode_bolt12_text(text);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->prefix != PREFIX) return fail("not an offer: the text starts with '" + decoded->prefix + "1'");
    return parse_offer(decoded->bytes);
}

Result<Offer> make_offer(const wire::Offer& tlv) {
    wire::Writer w;
    if (auto ok = tlv.encode(w); !ok) return std::unexpected(ok.error());
    return parse_offer(w.data());
}

std::string encode_offer(const Offer& offer) { return encode_bolt12_text(PREFIX, offer.bytes); }

// A list replaces the default instead of adding to it: an offer naming only another chain is not
// for bitcoin.
std::vector<crypto::Bytes32> offer_chains(const wire::Offer& tlv) {
    if (tlv.offer_chains) return tlv.offer_chains->chains;
    return {bitcoin_chain()};
}

Result<void> check_offer_answerable(const Offer& offer, const crypto::Bytes32& chain, std::uint64_t now) {
    const auto chains = offer_chains(offer.tlv);
    if (std::ranges::find(chains, chain) == chains.end()) return fail("the offer is for another chain");
    // The expiry second itself still counts: with an expiry of 1000 the offer is answerable at
    // 1000 and refused at 1001. Without the field it does not expire.
    if (offer.tlv.offer_absolute_expiry && now > offer.tlv.offer_absolute_expiry->seconds_from_epoch)
        return fail("the offer has expired");
    return {};
}

}  // namespace ln::offers
