// Reading an invoice: bech32, the prefix, the tagged fields in order, then the signature.
#include "encoding/bech32.hpp"
#include "invoice/groups.hpp"
#include "invoice/invoice.hpp"
#include "invoice/prefix.hpp"
#include "invoice/tags.hpp"
#include "invoice/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

namespace ln::invoice {

namespace {

using groups::Groups;

//! Far beyond any real invoice, yet a bound on the work pasted garbage can cause.
constexpr std::size_t MAX_INVOICE_LENGTH = 65536;
constexpr std::size_t TIMESTAMP_GROUPS = 7;
constexpr std::size_t SIGNATURE_GROUPS = 104;  // 64-byte r||s and a recovery id: 520 bits
// 51 bytes per hop: node id, short channel id, base fee, proportional fee and CLTV delta, in the
// order read_route takes them.
constexpr std::size_t HOP_BYTES = 33 + 8 + 4 + 4 + 2;

std::string_view trim(std::string_view text) {
    // std::isspace is undefined for negative values, and a plain char may be negative for pasted
    // bytes above 127, hence the cast.
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view strip_uri_scheme(std::string_view text) {
    constexpr std::string_view SCHEME = "lightning:";
    if (text.size() < SCHEME.size()) return text;
    // Only the text is lowered, so SCHEME itself must stay in lower case. This accepts LIGHTNING:
    // as well, the form found in upper-case QR codes.
    for (std::size_t i = 0; i < SCHEME.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != SCHEME[i]) return text;
    return text.substr(SCHEME.size());
}

// Has no overflow check and so suits only short input: the seven timestamp groups fill 35 bits.
// Integer fields, whose length the writer chooses, go through read_uint_field instead.
std::uint64_t read_uint(std::span<const std::uint8_t> data) {
    std::uint64_t value = 0;
    for (std::uint8_t g : data) value = value << 5 | g;
    return value;
}

//! What the tagged fields said; the first usable field of each kind wins, as writers put the
//! preferred one first.
struct Fields {
    // Optional because absence matters here: decode refuses an invoice without the hash or the
    // secret, and the presence of payee decides how the signature is checked.
    std::optional<crypto::Bytes32> payment_hash;
    std::optional<crypto::Bytes32> payment_secret;
    std::optional<std::array<std::uint8_t, 33>> payee;
};

//! An integer field (x, c). Writers should use the fewest groups, but leading zero groups are
//! read as they are: invoices in the wild, and BOLT 11's own examples, carry them.
Result<std::uint64_t> read_uint_field(Groups data, std::string_view what) {
    const auto value = groups::to_uint(data);
    if (!value) return fail(std::string(what) + " field is too large");
    return *value;
}

Result<RouteHint> read_route(Groups data) {
    const auto bytes = groups::to_bytes(data);
    // The empty case needs its own test, since 0 is a multiple of 51 too. One hop gives 51 bytes,
    // two give 102.
    if (bytes.empty() || bytes.size() % HOP_BYTES != 0)
        return fail("route hint field (r) does not hold a whole number of hops");
    RouteHint hint;
    for (std::size_t at = 0; at < bytes.size(); at += HOP_BYTES) {
        const auto* p = bytes.data() + at;
        // Reads a big-endian number at an offset within the current hop. The offsets below are
        // running sums of the sizes in HOP_BYTES: 33, 41, 45 and 49, with the last field ending at
        // 51.
        const auto be = [&p](std::size_t offset, std::size_t size) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < size; ++i) v = v << 8 | p[offset + i];
            return v;
        };
        RouteHop hop;
        std::copy_n(p, 33, hop.node_id.begin());
        hop.short_channel_id = be(33, 8);
        hop.fee_base_msat = static_cast<std::uint32_t>(be(41, 4));
        hop.fee_proportional_millionths = static_cast<std::uint32_t>(be(45, 4));
        hop.cltv_expiry_delta = static_cast<std::uint16_t>(be(49, 2));
        hint.push_back(hop);
    }
    return hint;
}

Result<FeatureBits> read_features(Groups data) {
    FeatureBits features;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Bits are numbered from the end of the field, so the last group holds bits 0 to 4. With
        // three groups, the first has low_bit 10 and its top bit is feature bit 14.
        const std::size_t low_bit = (data.size() - 1 - i) * 5;
        for (unsigned b = 0; b < 5; ++b)
            if ((data[i] >> b & 1) != 0) features.set(low_bit + b);
    }
    // A feature set refused here ends the decoding at once, before the signature has been looked
    // at.
    if (auto ok = check_invoice_features(features); !ok) return std::unexpected(ok.error());
    return features;
}

// Returning success without storing anything means the field is skipped; an error fails the whole
// invoice. Fixed-length fields take the first way on a wrong length, while route hints, integers
// and features that cannot be read take the second.
Result<void> read_field(std::uint8_t type, Groups data, Invoice& invoice, Fields& fields) {
    switch (type) {
        case TAG_PAYMENT_HASH:
            // Fixed-length fields of the wrong length are skipped; if no usable one remains,
            // the missing field fails the invoice below.
            if (data.size() == HASH_GROUPS && !fields.payment_hash)
                groups::to_bytes(data, fields.payment_hash.emplace());
            return {};
        case TAG_PAYMENT_SECRET:
            if (data.size() == HASH_GROUPS && !fields.payment_secret)
                groups::to_bytes(data, fields.payment_secret.emplace());
            return {};
        case TAG_DESCRIPTION_HASH:
            if (data.size() == HASH_GROUPS && !invoice.description_hash)
                groups::to_bytes(data, invoice.description_hash.emplace());
            return {};
        case TAG_PAYEE:
            if (data.size() == PAYEE_GROUPS && !fields.payee) groups::to_bytes(data, fields.payee.emplace());
            return {};
        case TAG_DESCRIPTION: {
            // A repeated description is dropped before its text is examined, so bad UTF-8 fails
            // the invoice only in the first one.
            if (invoice.description) return {};
            const auto bytes = groups::to_bytes(data);
            std::string text(bytes.begin(), bytes.end());
            if (!is_valid_utf8(text)) return fail("description (d field) is not valid UTF-8");
            invoice.description = std::move(text);
            return {};
        }
        case TAG_METADATA:
            if (!invoice.metadata) invoice.metadata = groups::to_bytes(data);
            return {};
        case TAG_EXPIRY: {
            auto value = read_uint_field(data, "expiry (x)");
            if (!value) return std::unexpected(value.error());
            invoice.expiry = *value;
            return {};
        }
        case TAG_MIN_FINAL_CLTV_EXPIRY: {
            auto value = read_uint_field(data, "min_final_cltv_expiry (c)");
            if (!value) return std::unexpected(value.error());
            invoice.min_final_cltv_expiry = *value;
            return {};
        }
        // The first group is the version by itself and not part of the packed program, so the
        // bytes are unpacked from the second group on.
        case TAG_FALLBACK:
            // Versions past 18 are for address kinds yet to come: skipped, as is an empty field.
            if (!data.empty() && data.front() <= MAX_FALLBACK_VERSION)
                invoice.fallbacks.push_back({data.front(), groups::to_bytes(data.subspan(1))});
            return {};
        case TAG_ROUTE: {
            auto hint = read_route(data);
            if (!hint) return std::unexpected(hint.error());
            // Each r field is one route of its own, so hints are collected in order of appearance.
            invoice.route_hints.push_back(std::move(*hint));
            return {};
        }
        case TAG_FEATURES: {
            auto features = read_features(data);
            if (!features) return std::unexpected(features.error());
            invoice.features = std::move(*features);
            return {};
        }
        default:
            return {};  // unknown fields are for newer writers
    }
}

Result<void> check_signature(const crypto::Bytes32& digest, Groups signature_groups, Invoice& invoice,
                             const Fields& fields) {
    // The 104 groups unpack to exactly 65 bytes with no padding bits: 64 of signature, then the
    // recovery id.
    std::array<std::uint8_t, 65> raw{};
    groups::to_bytes(signature_groups, raw);
    crypto::CompactSignature signature;
    std::copy_n(raw.begin(), 64, signature.begin());
    const int recovery_id = raw[64];
    // Checked before the branch below, so an id out of range is refused even when the payee field
    // is present and no key has to be recovered.
    if (recovery_id > 3) return fail("invoice signature has a recovery id above 3");

    if (fields.payee) {
        auto payee = crypto::PublicKey::parse(*fields.payee);
        if (!payee) return fail("payee node id (n field) is not a valid public key");
        // The first call insists on low-S. The second only picks the error message: whether it
        // succeeds or not, the invoice is refused.
        if (!crypto::verify(*payee, digest, signature, true)) {
            if (crypto::verify(*payee, digest, signature, false))
                return fail("invoice signature is not in low-S form");
            return fail("invoice signature does not match the payee node id (n field)");
        }
        invoice.payee = *payee;
        invoice.payee_in_field = true;
        return {};
    }
    // Without the field there is no key to compare with: the payee is whichever key the recovery
    // yields, so this path can't report a mismatch.
    auto payee = crypto::recover(digest, signature, recovery_id);
    if (!payee) return fail("invoice signature is invalid: no payee key can be recovered from it");
    invoice.payee = *payee;
    return {};
}

}  // namespace

Result<Invoice> decode(std::string_view text) {
    // Whitespace goes first because the scheme is matched only at the very start. Whitespace
    // between the scheme and the invoice is not removed.
    text = strip_uri_scheme(trim(text));
    auto decoded = bech32::decode(text, MAX_INVOICE_LENGTH);
    if (!decoded) return fail("invoice is not valid bech32: " + decoded.error().message);
    if (decoded->variant != bech32::Variant::Bech32)
        return fail("invoice uses a bech32m checksum, not bech32");

    auto prefix = parse_prefix(decoded->hrp);
    if (!prefix) return std::unexpected(prefix.error());
    Invoice invoice;
    invoice.network = prefix->network;
    invoice.amount_msat = prefix->amount_msat;

    // A view into decoded, which must therefore live until the signature has been read at the end.
    const std::span<const std::uint8_t> data = decoded->data;
    // At least 7 + 104 = 111 groups. The first and last calls on the spans below rely on this
    // check to stay within bounds.
    if (data.size() < TIMESTAMP_GROUPS + SIGNATURE_GROUPS)
        return fail("invoice is too short to hold a timestamp and a signature");
    // The timestamp and the tagged fields; together with the prefix, this is what the signature
    // covers.
    const auto signed_part = data.first(data.size() - SIGNATURE_GROUPS);
    invoice.timestamp = read_uint(signed_part.first(TIMESTAMP_GROUPS));

    Fields fields;
    // The loop has no step of its own: at moves by three groups of header and then by the field's
    // length, so even an empty field makes progress.
    for (std::size_t at = TIMESTAMP_GROUPS; at < signed_part.size();) {
        if (signed_part.size() - at < 3) return fail("invoice ends inside a tagged field header");
        const std::uint8_t type = signed_part[at];
        // The length counts 5-bit groups, not bytes, with the high group first: 1 and 20 give 32 +
        // 20 = 52, the groups of a 32-byte hash.
        const std::size_t length = std::size_t{signed_part[at + 1]} << 5 | signed_part[at + 2];
        at += 3;
        // Compared with the space that is left, which keeps the subspan below within bounds. A
        // field may end exactly where the signature begins.
        if (length > signed_part.size() - at) return fail("a tagged field runs past the end of the invoice");
        if (auto ok = read_field(type, signed_part.subspan(at, length), invoice, fields); !ok)
            return std::unexpected(ok.error());
        at += length;
    }

    if (!fields.payment_hash) return fail("invoice has no payment hash (p field)");
    if (!fields.payment_secret) return fail("invoice has no payment secret (s field)");
    if (invoice.description && invoice.description_hash)
        return fail("invoice has both a description (d field) and a description hash (h field)");
    // Presence counts, not content: an empty d field is a description and satisfies this test.
    if (!invoice.description && !invoice.description_hash)
        return fail("invoice has neither a description (d field) nor a description hash (h field)");
    invoice.payment_hash = *fields.payment_hash;
    invoice.payment_secret = *fields.payment_secret;

    // Taken over the groups as received, skipped and unknown fields included. It could not be
    // rebuilt from invoice, which no longer holds those.
    const auto digest = signing_digest(decoded->hrp, signed_part);
    if (auto ok = check_signature(digest, data.last(SIGNATURE_GROUPS), invoice, fields); !ok)
        return std::unexpected(ok.error());
    return invoice;
}

std::uint64_t Invoice::expires_at() const {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // An expiry field can hold values near the 64-bit maximum, so the sum is tested before it is
    // made. An overflow gives the latest possible time rather than wrapping to an early one that
    // looks expired.
    return expiry > MAX - timestamp ? MAX : timestamp + expiry;
}

}  // namespace ln::invoice
