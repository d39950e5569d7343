// The Merkle tree and tagged hashes of signed forms: every vector's root, the invoice request
// vector's digest and signature, and signing ours with BIP 340.
#include "crypto/schnorr.hpp"
#include "offers/invoice_request.hpp"
#include "offers/merkle.hpp"

#include "offers_test_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace ln::offers;
using namespace ln::offers::test;

//! The stream of a vector, put back together from its leaves (each names a whole record).
Bytes stream_of(const nlohmann::json& vector) {
    // Compiled once for all vectors. The group captures the record's hex, and keys of another
    // shape, such as those of nonce leaves, do not match and are skipped.
    static const std::regex LEAF("H\\(`LnLeaf`,([0-9a-f]+)\\)");
    Bytes stream;
    for (const auto& leaf : vector["leaves"]) {
        for (const auto& [key, value] : leaf.items()) {
            std::smatch m;
            if (!std::regex_match(key, m, LEAF)) continue;
            const auto record = unhex(m[1].str());
            // Records are joined in the order of the leaves, which must be the rising order of
            // types that a TLV stream needs.
            stream.insert(stream.end(), record.begin(), record.end());
        }
    }
    return stream;
}

TEST(OfferSignature, MerkleVectors) {
    for (const auto& vector : load("bolt12-signature-test.json")) {
        SCOPED_TRACE(vector["comment"].get<std::string>());
        // The root is computed over records read back from the joined stream, so a leaf put
        // together wrongly would fail the reading or change the root.
        const auto records = ln::wire::read_tlv_stream(stream_of(vector), [](std::uint64_t) { return true; });
        ASSERT_TRUE(records.has_value());
        const auto root = merkle_root(*records);
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(hex(*root), vector["merkle"].get<std::string>());
    }
}

TEST(OfferSignature, InvoiceRequestVector) {
    const auto vectors = load("bolt12-signature-test.json");
    // The last vector is the one with a whole invoice request as text. This is a reference into
    // the loaded file, so the file's object has to stay alive beside it.
    const auto& vector = vectors.back();
    const auto request = decode_invoice_request(vector["bolt12"].get<std::string>());
    ASSERT_TRUE(request.has_value()) << request.error().message;
    const auto records = ln::wire::read_tlv_stream(request->bytes, [](std::uint64_t) { return true; }).value();
    const auto root = merkle_root(records).value();
    EXPECT_EQ(hex(root), vector["merkle"].get<std::string>());
    const auto digest = signature_digest("invoice_request", "signature", root);
    EXPECT_EQ(hex(digest), vector["H(signature_tag,merkle)"].get<std::string>());
    // The digest is reached by two ways: from the names of the message and the field, and from the
    // complete tag written in the vector. Both must agree, which pins how signature_digest puts
    // the tag together.
    EXPECT_EQ(hex(tagged_hash(ln::crypto::as_bytes(vector["signature_tag"].get<std::string>()), root)), hex(digest));
    EXPECT_EQ(hex(request->tlv.signature->sig), vector["signature"].get<std::string>());
    // The vector's payer key is the one made from 0x42, and this is what lets the next test sign
    // for the same payer.
    EXPECT_EQ(request->tlv.invreq_payer_id->key, repeated_key(0x42).public_key());
}

TEST(OfferSignature, SignedRequestVerifiesAndAlteredOneDoesNot) {
    const auto vectors = load("bolt12-signature-test.json");
    auto tlv = decode_invoice_request(vectors.back()["bolt12"].get<std::string>()).value().tlv;
    tlv.invreq_amount = ln::wire::InvoiceRequest::InvreqAmount{5000};
    // The amount has changed, so the vector's own signature no longer fits and a new one is
    // needed. Only the payer's key may make it: 0x43 is refused because the form names the key of
    // 0x42.
    const auto ours = sign_invoice_request(tlv, repeated_key(0x42));
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_FALSE(sign_invoice_request(tlv, repeated_key(0x43)).has_value());

    // Any other amount breaks the signature.
    auto altered = ours->bytes;
    const auto records = ln::wire::read_tlv_stream(altered, [](std::uint64_t) { return true; }).value();
    // The offset adds up the full length of each record passed, type and length bytes included, so
    // at type 82 it points to the start of the amount's record.
    std::size_t offset = 0;
    for (const auto& record : records) {
        const auto bytes = record_bytes(record);
        if (record.type == 82) {
            // The value is big-endian and ends the record, so this flips its lowest bit: 5000
            // (0x1388) becomes 5001 (0x1389). The length stays the same and the stream stays well
            // formed, leaving the signature as the only reason to refuse.
            altered[offset + bytes.size() - 1] ^= 1;
            break;
        }
        offset += bytes.size();
    }
    // Guards against a walk that found no amount, in which case nothing would have been altered.
    ASSERT_NE(altered, ours->bytes);
    EXPECT_FALSE(parse_invoice_request(altered).has_value());
}

TEST(OfferSignature, SchnorrRefusesAnotherKeyOrMessage) {
    const auto key = repeated_key(0x41);
    // The bytes not listed are zero. The other message below differs from this one only in its
    // third byte.
    const ln::crypto::Bytes32 message{1, 2, 3};
    const auto signature = ln::crypto::schnorr_sign(key, message);
    EXPECT_TRUE(ln::crypto::schnorr_verify(key.public_key(), message, signature));
    EXPECT_FALSE(ln::crypto::schnorr_verify(repeated_key(0x42).public_key(), message, signature));
    EXPECT_FALSE(ln::crypto::schnorr_verify(key.public_key(), ln::crypto::Bytes32{1, 2, 4}, signature));
}

}  // namespace
