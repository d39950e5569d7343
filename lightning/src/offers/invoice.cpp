/*
 * Reads, writes and signs invoices. Text is decoded to bytes, and the bytes go through record
 * splitting, typed decoding, field checks and last the signature check. Signing ends in that same
 * reader, so an invoice we issue meets the rules we hold others to. The signed bytes are kept
 * beside the decoded fields, and the text form is made from them.
 */
#include "offers/invoice.hpp"

#include "offers/bolt12_string.hpp"
#include "offers/field_rules.hpp"
#include "offers/merkle.hpp"
#include "wire/features.hpp"

#include <limits>

namespace ln::offers {

namespace {

constexpr std::string_view PREFIX = "lni";
constexpr std::string_view STREAM = "invoice";

Result<void> check_invoice_fields(const wire::Invoice& tlv) {
    if (!tlv.invoice_amount) return fail("no invoice_amount");
    if (!tlv.invoice_created_at) return fail("no invoice_created_at");
    if (!tlv.invoice_payment_hash) return fail("no invoice_payment_hash");
    // parse_invoice reads invoice_node_id after these checks without testing it again, so this
    // refusal must stay ahead of the signature check.
    if (!tlv.invoice_node_id) return fail("no invoice_node_id");
    if (auto ok = check_request_fields_shared(tlv); !ok) return ok;
    if (tlv.invoice_features) {
        const auto mpp = static_cast<std::size_t>(wire::Feature::BasicMpp);
        if (auto ok = check_features(tlv.invoice_features->features, {mpp}, "invoice_features"); !ok) return ok;
    }
    if (!tlv.invoice_paths || tlv.invoice_paths->paths.empty()) return fail("no invoice_paths");
    if (auto ok = check_paths(tlv.invoice_paths->paths, "invoice_paths"); !ok) return ok;
    if (!tlv.invoice_blindedpay) return fail("no invoice_blindedpay");
    // Paths and payinfo are paired by index. With three paths and two payinfos, usable_paths could
    // never list the third path.
    if (tlv.invoice_blindedpay->payinfo.size() != tlv.invoice_paths->paths.size())
        return fail("invoice_blindedpay does not hold one payinfo per path");
    if (usable_paths(tlv).empty()) return fail("every path requires features we do not know");
    return {};
}

}  // namespace

// Gives ascending indexes, which serve for the paths as well as for payinfo. If the middle one of
// three entries sets an unknown even bit, the result is {0, 2}.
std::vector<std::size_t> usable_paths(const wire::Invoice& tlv) {
    std::vector<std::size_t> usable;
    if (!tlv.invoice_blindedpay) return usable;
    const auto& payinfo = tlv.invoice_blindedpay->payinfo;
    for (std::size_t i = 0; i < payinfo.size(); ++i)
        if (check_features(payinfo[i].features, {}, "payinfo")) usable.push_back(i);
    return usable;
}

std::uint64_t invoice_expires_at(const wire::Invoice& tlv) {
    const std::uint64_t created = tlv.invoice_created_at ? tlv.invoice_created_at->timestamp : 0;
    const std::uint64_t lifetime =
        tlv.invoice_relative_expiry ? tlv.invoice_relative_expiry->seconds_from_creation : DEFAULT_INVOICE_EXPIRY;
    // Tested before adding, because the unsigned sum would wrap to a small number and the invoice
    // would look long expired. A creation time of 1000 with the default lifetime gives 8200.
    if (created > std::numeric_limits<std::uint64_t>::max() - lifetime) return std::numeric_limits<std::uint64_t>::max();
    return created + lifetime;
}

Result<Invoice> parse_invoice(crypto::ByteView bytes) {
    // The raw records are kept for verify_stream, since the signature covers records and not
    // decoded fields. No type range is applied here.
    auto records = wire::read_tlv_stream(bytes, [](std::uint64_t) { return true; });
    if (!records) return fail("invoice: " + records.error().message);
    auto tlv = wire::Invoice::decode(bytes);
    if (!tlv) return std::unexpected(tlv.error());
    if (auto ok = check_invoice_fields(*tlv); !ok) return fail("invoice: " + ok.error().message);
    if (!tlv->signature) return fail("invoice: no signature");
    if (!verify_stream(*records, STREAM, tlv->invoice_node_id->node_id, tlv->signature->sig))
        return fail("invoice: the signature is not invoice_node_id's");
    return Invoice{std::move(*tlv), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Result<Invoice> decode_invoice(std::string_view text) {
    auto decoded = decode_bolt12_text(text);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->prefix != PREFIX) return fail("not an invoice: the text starts with '" + decoded->prefix + "1'");
    return parse_invoice(decoded->bytes);
}

std::string encode_invoice(const Invoice& invoice) { return encode_bolt12_text(PREFIX, invoice.bytes); }

Result<Invoice> sign_invoice(wire::Invoice tlv, const crypto::PrivateKey& node_key) {
    // A wrong key would otherwise show up only after signing, as a failed signature in
    // parse_invoice.
    if (!tlv.invoice_node_id || tlv.invoice_node_id->node_id != node_key.public_key())
        return fail("invoice: invoice_node_id is not the signing key");
    auto stream = signed_stream(std::move(tlv), STREAM, node_key);
    if (!stream) return std::unexpected(stream.error());
    return parse_invoice(*stream);
}

}  // namespace ln::offers
