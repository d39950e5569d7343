// BOLT 3 per-commitment secret generation (Appendix D) and key derivation (Appendix E).
#include "channel/keys.hpp"
#include "encoding/hex.hpp"
#include "test_vectors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::channel;
using ln::channel::test::bolt3_key_vectors;
using ln::channel::test::unhex;
using ln::crypto::PrivateKey;
using ln::crypto::PublicKey;

std::string hex_of(std::span<const std::uint8_t> bytes) { return ln::hex::encode(bytes); }

// Each vector gives a seed, an index and the secret expected from them; the trace names the vector
// that failed.
TEST(Bolt3Keys, PerCommitmentSecretGenerationVectors) {
    for (const auto& t : bolt3_key_vectors()["generation"]) {
        SCOPED_TRACE(t["name"].get<std::string>());
        const auto secret = per_commitment_secret(unhex(t["seed"]), t["index"].get<std::uint64_t>());
        ASSERT_TRUE(secret) << secret.error().message;
        EXPECT_EQ(hex_of(*secret), t["output"].get<std::string>());
    }
}

TEST(Bolt3Keys, PerCommitmentSecretRefusesBadSeedAndIndex) {
    const std::vector<std::uint8_t> seed(32, 0xff);
    EXPECT_FALSE(per_commitment_secret(std::vector<std::uint8_t>(31, 0xff), FIRST_SECRET_INDEX));
    // The first index that needs a 49th bit. The message is checked too, so that a refusal for
    // another reason does not pass.
    const auto too_high = per_commitment_secret(seed, FIRST_SECRET_INDEX + 1);
    ASSERT_FALSE(too_high);
    EXPECT_NE(too_high.error().message.find("above 48 bits"), std::string::npos);
    // Commitment 0 uses the highest index, and later commitments count down from there.
    EXPECT_EQ(secret_index(0), FIRST_SECRET_INDEX);
    // Index 0 flips nothing: the seed itself is the last secret.
    EXPECT_EQ(hex_of(per_commitment_secret(seed, 0).value()), hex_of(seed));
}

// The vectors use one base secret for both the ordinary and the revocation derivations.
TEST(Bolt3Keys, KeyDerivationVectors) {
    const auto& v = bolt3_key_vectors()["key_derivation"];
    const PrivateKey base_secret = PrivateKey::from_bytes(unhex(v["base_secret"])).value();
    const auto commitment_secret = unhex(v["per_commitment_secret"]);
    const PublicKey basepoint = PublicKey::parse(unhex(v["base_point"])).value();
    const PublicKey commitment_point = PublicKey::parse(unhex(v["per_commitment_point"])).value();
    // Checks that the vector's secrets and points belong together; otherwise the comparisons below
    // would fail for a misleading reason.
    ASSERT_EQ(base_secret.public_key(), basepoint);
    ASSERT_EQ(per_commitment_point(commitment_secret).value(), commitment_point);

    const auto localpubkey = derive_pubkey(basepoint, commitment_point);
    ASSERT_TRUE(localpubkey) << localpubkey.error().message;
    EXPECT_EQ(hex_of(localpubkey->bytes()), v["localpubkey"].get<std::string>());

    // The private key needs the base secret but only the public commitment point, so its owner can
    // derive it before the commitment is revoked.
    const auto localprivkey = derive_privkey(base_secret, commitment_point);
    ASSERT_TRUE(localprivkey) << localprivkey.error().message;
    EXPECT_EQ(hex_of(localprivkey->bytes()), v["localprivkey"].get<std::string>());
    EXPECT_EQ(localprivkey->public_key(), *localpubkey);

    const auto revocationpubkey = derive_revocation_pubkey(basepoint, commitment_point);
    ASSERT_TRUE(revocationpubkey) << revocationpubkey.error().message;
    EXPECT_EQ(hex_of(revocationpubkey->bytes()), v["revocationpubkey"].get<std::string>());

    // Unlike the call above, this takes the per-commitment secret itself, so the revocation key
    // can be derived only once that secret has been revealed.
    const auto revocationprivkey = derive_revocation_privkey(base_secret, commitment_secret);
    ASSERT_TRUE(revocationprivkey) << revocationprivkey.error().message;
    EXPECT_EQ(hex_of(revocationprivkey->bytes()), v["revocationprivkey"].get<std::string>());
    // The public and private derivations run separately and must meet in the same key, or outputs
    // locked to the public key could not be spent.
    EXPECT_EQ(revocationprivkey->public_key(), *revocationpubkey);
}

TEST(Bolt3Keys, RevocationKeyNeedsTheRightCommitmentSecret) {
    const auto& v = bolt3_key_vectors()["key_derivation"];
    const PrivateKey base_secret = PrivateKey::from_bytes(unhex(v["base_secret"])).value();
    const PublicKey commitment_point = PublicKey::parse(unhex(v["per_commitment_point"])).value();
    const PublicKey revocationpubkey =
        derive_revocation_pubkey(base_secret.public_key(), commitment_point).value();

    auto other_secret = unhex(v["per_commitment_secret"]);
    // Flipping the lowest bit leaves a valid scalar that is off by one, so the derivation below
    // still succeeds.
    other_secret[31] ^= 1;
    // The function gets no commitment point to compare with, so a wrong secret yields a wrong key,
    // not an error. A caller finds out by comparing public keys, as here.
    EXPECT_NE(derive_revocation_privkey(base_secret, other_secret).value().public_key(), revocationpubkey);
    // Zero is not a scalar, so it is refused rather than turned into a key.
    EXPECT_FALSE(derive_revocation_privkey(base_secret, std::vector<std::uint8_t>(32, 0)));
    // Zero times the generator is the point at infinity, which has no public key encoding.
    EXPECT_FALSE(per_commitment_point(std::vector<std::uint8_t>(32, 0)));
}

}  // namespace
