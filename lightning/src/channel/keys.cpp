/*
 * Derives keys by tweaking: a hash of two public points becomes a scalar that is added to or
 * multiplied into a base key. Each public derivation has a private twin that hashes the same
 * points in the same order, so the two results form a key pair. The per-commitment secret comes
 * from the seed by bit flips and hashes, and its point feeds the other derivations.
 */
#include "channel/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string>

namespace ln::channel {

namespace {

//! SHA256(first || second) of two compressed points: the tweaks of every BOLT 3 derivation.
crypto::Bytes32 hash_points(const crypto::PublicKey& first, const crypto::PublicKey& second) {
    // Two compressed points of 33 bytes each. The order matters: swapping them gives a different
    // tweak.
    std::array<std::uint8_t, 66> joined{};
    std::copy(first.bytes().begin(), first.bytes().end(), joined.begin());
    std::copy(second.bytes().begin(), second.bytes().end(), joined.begin() + 33);
    return crypto::sha256(joined);
}

}  // namespace

SecureBytes derive_secret(crypto::ByteView base, unsigned bits, std::uint64_t index) {
    SecureBytes secret(base.begin(), base.end());
    // Counts down from bits - 1 to 0. Index 5 (binary 101) flips bit 2 of byte 0 and hashes, then
    // flips bit 0 of that hash and hashes again; index 0 returns the base unchanged.
    for (unsigned bit = bits; bit-- > 0;) {
        if (((index >> bit) & 1) == 0) continue;
        secret[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        crypto::Bytes32 hashed = crypto::sha256(secret);
        std::copy(hashed.begin(), hashed.end(), secret.begin());
        // The plain array held a secret too; unlike an ordinary fill, this wipe is not optimised
        // away.
        OPENSSL_cleanse(hashed.data(), hashed.size());
    }
    return secret;
}

Result<SecureBytes> per_commitment_secret(crypto::ByteView seed, std::uint64_t index) {
    if (seed.size() != SECRET_SIZE) return fail("the commitment seed must be 32 bytes");
    if (index > FIRST_SECRET_INDEX) {
        return fail("per-commitment secret index " + std::to_string(index) + " is above 48 bits");
    }
    return derive_secret(seed, 48, index);
}

Result<crypto::PublicKey> per_commitment_point(crypto::ByteView secret) {
    auto key = crypto::PrivateKey::from_bytes(secret);
    if (!key) return fail("invalid per-commitment secret: " + key.error().message);
    return key->public_key();
}

Result<crypto::PublicKey> derive_pubkey(const crypto::PublicKey& basepoint,
                                        const crypto::PublicKey& per_commitment_point) {
    return basepoint.tweak_add(hash_points(per_commitment_point, basepoint));
}

Result<crypto::PrivateKey> derive_privkey(const crypto::PrivateKey& basepoint_secret,
                                          const crypto::PublicKey& per_commitment_point) {
    // Adding the same scalar t on both sides keeps the pair: (b + t)·G = b·G + t·G, which is what
    // derive_pubkey returns.
    return basepoint_secret.tweak_add(hash_points(per_commitment_point, basepoint_secret.public_key()));
}

Result<crypto::PublicKey> derive_revocation_pubkey(const crypto::PublicKey& revocation_basepoint,
                                                   const crypto::PublicKey& per_commitment_point) {
    auto basepoint_part =
        revocation_basepoint.tweak_mul(hash_points(revocation_basepoint, per_commitment_point));
    if (!basepoint_part) return std::unexpected(basepoint_part.error());
    auto commitment_part =
        per_commitment_point.tweak_mul(hash_points(per_commitment_point, revocation_basepoint));
    if (!commitment_part) return std::unexpected(commitment_part.error());
    const std::array<crypto::PublicKey, 2> parts{*basepoint_part, *commitment_part};
    return crypto::PublicKey::combine(parts);
}

Result<crypto::PrivateKey> derive_revocation_privkey(const crypto::PrivateKey& revocation_basepoint_secret,
                                                     crypto::ByteView per_commitment_secret) {
    auto commitment_key = crypto::PrivateKey::from_bytes(per_commitment_secret);
    if (!commitment_key) return fail("invalid per-commitment secret: " + commitment_key.error().message);
    const crypto::PublicKey basepoint = revocation_basepoint_secret.public_key();
    const crypto::PublicKey commitment_point = commitment_key->public_key();

    // With b and c the two secrets, the result is b·h1 + c·h2, and times G that is the sum
    // derive_revocation_pubkey combines. The point order in each hash must match the one used
    // there, or the key would not fit the script.
    auto basepoint_part = revocation_basepoint_secret.tweak_mul(hash_points(basepoint, commitment_point));
    if (!basepoint_part) return std::unexpected(basepoint_part.error());
    auto commitment_part = commitment_key->tweak_mul(hash_points(commitment_point, basepoint));
    if (!commitment_part) return std::unexpected(commitment_part.error());
    return basepoint_part->tweak_add(commitment_part->bytes());
}

}  // namespace ln::channel
