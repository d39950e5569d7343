/*
 * Checks the secp256k1 key, signature, ECDH and tweak wrappers, mostly by reaching one result
 * along two paths and comparing, so randomly generated keys serve where no fixed answer is needed.
 */
#include "crypto/secp256k1.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::crypto;

TEST(Secp256k1, KnownKeyAndSignatureRoundTrips) {
    // Private key 1 has the generator as its public key.
    std::array<std::uint8_t, 32> one{};
    // Keys are big-endian: the number 1 sits in the last byte.
    one[31] = 1;
    const auto key = PrivateKey::from_bytes(one).value();
    EXPECT_EQ(ln::hex::encode(key.public_key().bytes()),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

    const auto digest = sha256(as_bytes("message"));
    const auto sig = key.sign(digest);
    EXPECT_TRUE(verify(key.public_key(), digest, sig, true));
    EXPECT_FALSE(verify(key.public_key(), sha256(as_bytes("other")), sig));
    EXPECT_EQ(signature_from_der(signature_to_der(sig)).value(), sig);

    const auto [rsig, recid] = key.sign_recoverable(digest);
    // A signature alone fits more than one public key; the recovery id picks the signer's.
    EXPECT_EQ(recover(digest, rsig, recid).value(), key.public_key());
}

TEST(Secp256k1, EcdhAgreesBothWays) {
    const auto a = PrivateKey::generate(), b = PrivateKey::generate();
    // Both sides reach the same point, since a(bG) = b(aG).
    EXPECT_EQ(a.ecdh(b.public_key()), b.ecdh(a.public_key()));
}

TEST(Secp256k1, TweaksMatchBetweenPrivateAndPublic) {
    const auto k = PrivateKey::generate();
    const auto tweak = sha256(as_bytes("tweak"));
    // Holds because (k + t)G = kG + tG, and below because (kt)G = t(kG).
    EXPECT_EQ(k.tweak_add(tweak).value().public_key(), k.public_key().tweak_add(tweak).value());
    EXPECT_EQ(k.tweak_mul(tweak).value().public_key(), k.public_key().tweak_mul(tweak).value());
}

TEST(Secp256k1, RejectsBadInput) {
    // Zero is outside the valid range, 1 to the group order minus 1.
    EXPECT_FALSE(PrivateKey::from_bytes(std::array<std::uint8_t, 32>{}));
    // Prefix and 33-byte length are right here, so only the range check on x can refuse it.
    EXPECT_FALSE(PublicKey::parse(ln::hex::decode("02" + std::string(64, 'f')).value()));  // x past the field
    EXPECT_FALSE(PublicKey::parse(std::array<std::uint8_t, 32>{}));
    const auto pk = PrivateKey::generate().public_key();
    EXPECT_EQ(PublicKey::parse(pk.uncompressed()).value(), pk);
}

}  // namespace
