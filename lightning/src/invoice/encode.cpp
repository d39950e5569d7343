// Writing an invoice: fields in a fixed order (secret, hash, description, then the optional
// ones), defaults left out, and a recoverable signature by the node key.
#include "encoding/bech32.hpp"
#include "invoice/groups.hpp"
#include "invoice/invoice.hpp"
#include "invoice/prefix.hpp"
#include "invoice/tags.hpp"
#include "invoice/utf8.hpp"

#include <string>

namespace ln::invoice {

namespace {

//! Hops that fit one `r` field: 1023 groups hold 12 hops of 408 bits.
constexpr std::size_t MAX_HOPS_PER_FIELD = 12;

// Appends tagged fields to a vector the caller owns, which must outlive the writer. scratch_ is
// reused from field to field, so bytes and uint clear it first. Data given to field must not point
// into the output vector, whose storage can move as it grows.
class FieldWriter {
public:
    explicit FieldWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void bytes(Tag tag, crypto::ByteView data) {
        scratch_.clear();
        groups::append_bytes(scratch_, data);
        field(tag, scratch_);
    }
    void uint(Tag tag, std::uint64_t value) {
        scratch_.clear();
        groups::append_uint(scratch_, value, groups::minimal_width(value));
        field(tag, scratch_);
    }
    void field(Tag tag, std::span<const std::uint8_t> data) {
        out_.push_back(tag);
        // Two groups hold a length of at most 1023, and nothing here tests for more. Content of
        // variable size has to pass check_fields first.
        groups::append_uint(out_, data.size(), 2);
        out_.insert(out_.end(), data.begin(), data.end());
    }

private:
    std::vector<std::uint8_t>& out_;
    std::vector<std::uint8_t> scratch_;
};

Result<void> check_fields(const Invoice& invoice) {
    if (invoice.amount_msat && (*invoice.amount_msat == 0 || *invoice.amount_msat > MAX_AMOUNT_MSAT))
        return fail("invoice amount must be between 1 millisatoshi and 21 million bitcoin");
    if (invoice.timestamp > MAX_TIMESTAMP) return fail("invoice timestamp does not fit in 35 bits");
    // Equal answers mean both are set or neither is, and both cases are refused, as in decode.
    if (invoice.description.has_value() == invoice.description_hash.has_value())
        return fail("invoice needs either a description or a description hash, not both");
    if (invoice.description) {
        if (invoice.description->size() > MAX_FIELD_BYTES)
            return fail("invoice description is longer than 639 bytes");
        if (!is_valid_utf8(*invoice.description)) return fail("invoice description is not valid UTF-8");
    }
    if (invoice.metadata && invoice.metadata->size() > MAX_FIELD_BYTES)
        return fail("invoice metadata is longer than 639 bytes");
    for (const auto& hint : invoice.route_hints)
        if (hint.empty() || hint.size() > MAX_HOPS_PER_FIELD)
            return fail("an invoice route hint needs 1 to 12 hops");
    // The program is rounded up to whole groups and one is added for the version: 20 bytes are 160
    // bits, so 32 groups and 33 in all.
    for (const auto& fallback : invoice.fallbacks)
        if (fallback.version > MAX_FALLBACK_VERSION ||
            (fallback.program.size() * 8 + 4) / 5 + 1 > MAX_FIELD_GROUPS)
            return fail("invoice fallback address has an unknown version or is too long");
    // Looks at the last listed bit alone, so it relies on bits() being in ascending order, as does
    // feature_groups. Each group carries five bits, hence the factor.
    if (const auto bits = invoice.features.bits(); !bits.empty() && bits.back() >= MAX_FIELD_GROUPS * 5)
        return fail("invoice feature bits do not fit");
    return {};
}

// Must keep the order and widths that read_route expects, 51 bytes per hop. Twelve hops make 612
// bytes or 980 groups; a thirteenth would need 1061, more than a field length can express.
std::vector<std::uint8_t> route_bytes(const RouteHint& hint) {
    std::vector<std::uint8_t> out;
    const auto be = [&out](std::uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    for (const auto& hop : hint) {
        out.insert(out.end(), hop.node_id.begin(), hop.node_id.end());
        be(hop.short_channel_id, 8);
        be(hop.fee_base_msat, 4);
        be(hop.fee_proportional_millionths, 4);
        be(hop.cltv_expiry_delta, 2);
    }
    return out;
}

std::vector<std::uint8_t> feature_groups(const FeatureBits& features) {
    const auto bits = features.bits();
    // Sized by the highest bit, so the field has no leading zero group: bit 14 needs 14 / 5 + 1 =
    // 3 groups and lands in the top bit of the first. This is the layout read_features takes
    // apart.
    const std::size_t count = bits.empty() ? 0 : bits.back() / 5 + 1;
    std::vector<std::uint8_t> out(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t low_bit = (count - 1 - i) * 5;
        for (unsigned b = 0; b < 5; ++b)
            if (features.test(low_bit + b)) out[i] = static_cast<std::uint8_t>(out[i] | 1u << b);
    }
    return out;
}

}  // namespace

Result<std::string> encode(const Invoice& invoice, const crypto::PrivateKey& node_key) {
    // Comes before any writing, because the field writer does no length checks of its own.
    if (auto ok = check_fields(invoice); !ok) return std::unexpected(ok.error());
    const std::string hrp = format_prefix({invoice.network, invoice.amount_msat});

    std::vector<std::uint8_t> data;
    // Written without tag or length: the reader finds the timestamp by position, as the first
    // seven groups.
    groups::append_uint(data, invoice.timestamp, 7);
    FieldWriter w(data);
    w.bytes(TAG_PAYMENT_SECRET, invoice.payment_secret);
    w.bytes(TAG_PAYMENT_HASH, invoice.payment_hash);
    if (invoice.description) w.bytes(TAG_DESCRIPTION, crypto::as_bytes(*invoice.description));
    if (invoice.description_hash) w.bytes(TAG_DESCRIPTION_HASH, *invoice.description_hash);
    if (invoice.metadata) w.bytes(TAG_METADATA, *invoice.metadata);
    // The key comes from node_key and not from invoice.payee, so the field agrees with the key
    // that signs below.
    if (invoice.payee_in_field) w.bytes(TAG_PAYEE, node_key.public_key().bytes());
    // Defaults are what a reader assumes without the field, so they are left out.
    if (invoice.expiry != DEFAULT_EXPIRY) w.uint(TAG_EXPIRY, invoice.expiry);
    if (invoice.min_final_cltv_expiry != DEFAULT_MIN_FINAL_CLTV_EXPIRY)
        w.uint(TAG_MIN_FINAL_CLTV_EXPIRY, invoice.min_final_cltv_expiry);
    for (const auto& fallback : invoice.fallbacks) {
        // The version goes in as one group of its own, ahead of the packed program. Packing it as
        // a byte with the rest would shift the program's bits.
        std::vector<std::uint8_t> field{fallback.version};
        groups::append_bytes(field, fallback.program);
        w.field(TAG_FALLBACK, field);
    }
    for (const auto& hint : invoice.route_hints) w.bytes(TAG_ROUTE, route_bytes(hint));
    if (!invoice.features.empty()) w.field(TAG_FEATURES, feature_groups(invoice.features));

    // Covers the prefix and all groups written so far, so any new field must be added above this
    // line. The same hrp has to go into the final string, or the signature would not match.
    const auto [signature, recovery_id] = node_key.sign_recoverable(signing_digest(hrp, data));
    std::array<std::uint8_t, 65> raw{};
    std::copy(signature.begin(), signature.end(), raw.begin());
    raw[64] = static_cast<std::uint8_t>(recovery_id);
    // 65 bytes are 520 bits and fill 104 groups exactly, which lets the reader find the signature
    // by counting back from the end.
    groups::append_bytes(data, raw);
    return bech32::encode(hrp, data, bech32::Variant::Bech32);
}

}  // namespace ln::invoice
