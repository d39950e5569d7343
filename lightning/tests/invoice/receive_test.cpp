// Invoices this node issues: they decode to what was asked, pay to the node key, commit to the
// derived preimage, and never repeat a hash or secret.
#include "invoice/receive.hpp"
#include "invoice/invoice.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;
using namespace ln::invoice;

// Issues invoices through create_inbound_payment with one fixed key, hashed from a label and built
// once, so signer and expected payee agree in each check. The first test compares the returned
// payment with its decoded invoice and then issues a second one. The other starts from a request
// at the limits and breaks one field at a time.
const crypto::PrivateKey& node_key() {
    static const auto key =
        crypto::PrivateKey::from_bytes(crypto::sha256(crypto::as_bytes("receiving node"))).value();
    return key;
}

TEST(InvoiceReceive, CreatesASignedInvoiceForThePreimageItDerives) {
    ReceiveRequest request;
    request.network = Network::Regtest;
    request.amount_msat = 150'000;
    request.description = "Кофе и булочка";
    request.expiry_secs = 900;
    // The caller supplies the time, so the decoded timestamp can be compared exactly, whatever the
    // clock says.
    request.now = 1'765'000'000;
    const auto payment = create_inbound_payment(request, node_key());
    ASSERT_TRUE(payment) << payment.error().message;

    const auto decoded = decode(payment->bolt11);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->network, Network::Regtest);
    EXPECT_EQ(decoded->amount_msat, 150'000u);
    EXPECT_EQ(decoded->description, "Кофе и булочка");
    EXPECT_EQ(decoded->expiry, 900u);
    EXPECT_EQ(decoded->timestamp, request.now);
    EXPECT_EQ(decoded->payee, node_key().public_key());
    EXPECT_EQ(decoded->payment_hash, payment->payment_hash);
    EXPECT_EQ(decoded->payment_secret, payment->payment_secret);
    EXPECT_TRUE(decoded->features.requires_feature(Feature::PaymentSecret));
    // The preimage is derived again from the node key and the nonce, and its SHA-256 must equal
    // the payment hash.
    EXPECT_EQ(crypto::sha256(inbound_preimage(node_key(), payment->preimage_nonce)), payment->payment_hash);

    // Another node key cannot derive the preimage from the stored nonce.
    const auto other = crypto::PrivateKey::generate();
    EXPECT_NE(crypto::sha256(inbound_preimage(other, payment->preimage_nonce)), payment->payment_hash);

    // Request, time and key are unchanged, so the hash and secret can differ only through
    // something fresh in each call.
    const auto second = create_inbound_payment(request, node_key()).value();
    EXPECT_NE(second.payment_hash, payment->payment_hash);
    EXPECT_NE(second.payment_secret, payment->payment_secret);
}

TEST(InvoiceReceive, AnyAmountAndTheLimitsOfARequest) {
    ReceiveRequest request;
    request.description = std::string(639, 'a');
    request.now = 1'765'000'000;
    const auto any = create_inbound_payment(request, node_key());
    ASSERT_TRUE(any) << any.error().message;
    EXPECT_FALSE(decode(any->bolt11).value().amount_msat.has_value());

    // The ASSERT leaves only this lambda, so a wrongly accepted request fails the test but the
    // later cases still run.
    const auto refuses = [&](ReceiveRequest r, const std::string& message) {
        const auto created = create_inbound_payment(r, node_key());
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message, message);
    };
    ReceiveRequest r = request;
    r.description = std::string(640, 'a');
    refuses(r, "the description is longer than 639 bytes");
    r = request;
    // An overlong form: 0xC0 0xAF carries the bits of 0x2F, a plain slash, which UTF-8 allows only
    // as one byte.
    r.description = "\xc0\xaf";
    refuses(r, "the description is not valid UTF-8");
    r = request;
    // An explicit zero is refused, while an unset amount was accepted above as "any amount".
    r.amount_msat = 0;
    refuses(r, "the amount must be between 1 millisatoshi and 21 million bitcoin");
    r = request;
    r.expiry_secs = 0;
    refuses(r, "the expiry must be at least 1 second");
}

}  // namespace
