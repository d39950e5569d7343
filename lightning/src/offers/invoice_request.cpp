/*
 * Reads, writes and signs invoice requests. Text is decoded to bytes, whose record types are
 * checked before the typed decoding, the field checks and the signature check run in that order.
 * The signature is verified over the raw records with the key the request itself names, so it
 * shows that the holder of that key signed it, not who the holder is. Signing ends in the same
 * reader.
 */
#include "offers/invoice_request.hpp"

#include "offers/bolt12_string.hpp"
#include "offers/field_rules.hpp"
#include "offers/merkle.hpp"

namespace ln::offers {

namespace {

constexpr std::string_view PREFIX = "lnr";
constexpr std::string_view STREAM = "invoice_request";

// Bytes of 0x80 and above match no range, so a UTF-8 letter such as 'é' (0xC3 0xA9) is refused.
bool is_bip353_character(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
}

Result<void> check_request_fields(const wire::InvoiceRequest& tlv) {
    if (!tlv.invreq_metadata) return fail("no invreq_metadata");
    // Must come before the signature check, which reads the key without testing for it.
    if (!tlv.invreq_payer_id) return fail("no invreq_payer_id");
    if (auto ok = check_request_fields_shared(tlv); !ok) return ok;
    if (tlv.invreq_bip_353_name) {
        for (const auto* part : {&tlv.invreq_bip_353_name->name, &tlv.invreq_bip_353_name->domain})
            for (std::uint8_t c : *part)
                if (!is_bip353_character(c)) return fail("invreq_bip_353_name holds a character it may not");
    }
    return {};
}

}  // namespace

Result<InvoiceRequest> parse_invoice_request(crypto::ByteView bytes) {
    // Both ends of a range are inclusive: 159 passes and 160 does not. `true` exempts signature
    // types, without which the request's own signature would be refused.
    auto records = read_records(bytes, {{0, 159}, {1000000000, 2999999999}}, true, "invoice request");
    if (!records) return std::unexpected(records.error());
    auto tlv = wire::InvoiceRequest::decode(bytes);
    if (!tlv) return std::unexpected(tlv.error());
    if (auto ok = check_request_fields(*tlv); !ok) return fail("invoice request: " + ok.error().message);
    if (!tlv->signature) return fail("invoice request: no signature");
    if (!verify_stream(*records, STREAM, tlv->invreq_payer_id->key, tlv->signature->sig))
        return fail("invoice request: the signature is not invreq_payer_id's");
    return InvoiceRequest{std::move(*tlv), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Result<InvoiceRequest> decode_invoice_request(std::string_view text) {
    auto decoded = decode_bolt12_text(text);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->prefix != PREFIX)
        return fail("not an invoice request: the text starts with '" + decoded->prefix + "1'");
    return parse_invoice_request(decoded->bytes);
}

// Uses the kept bytes rather than the decoded fields, so the text carries exactly what was signed.
std::string encode_invoice_request(const InvoiceRequest& request) {
    return encode_bolt12_text(PREFIX, request.bytes);
}

Result<InvoiceRequest> sign_invoice_request(wire::InvoiceRequest tlv, const crypto::PrivateKey& payer_key) {
    if (!tlv.invreq_payer_id || tlv.invreq_payer_id->key != payer_key.public_key())
        return fail("invoice request: invreq_payer_id is not the signing key");
    auto stream = signed_stream(std::move(tlv), STREAM, payer_key);
    if (!stream) return std::unexpected(stream.error());
    return parse_invoice_request(*stream);
}

}  // namespace ln::offers
