// secp256k1 keys over libsecp256k1: parsing, ECDSA (low-S, RFC 6979), ECDH, public-key
// recovery and tweaks. Private keys live in wiping memory.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/public_key.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace ln::crypto {

using CompactSignature = std::array<std::uint8_t, 64>;  // r || s, big-endian

class PrivateKey {
public:
    //! 32 bytes forming a scalar in [1, n-1].
    static Result<PrivateKey> from_bytes(ByteView bytes);
    //! A fresh key from the secure generator.
    static PrivateKey generate();

    std::span<const std::uint8_t, 32> bytes() const { return std::span<const std::uint8_t, 32>(secret_.data(), 32); }
    PublicKey public_key() const;

    //! (key + tweak) mod n, and key * tweak mod n.
    Result<PrivateKey> tweak_add(ByteView tweak32) const;
    Result<PrivateKey> tweak_mul(ByteView tweak32) const;

    //! ECDSA over a 32-byte digest: RFC 6979 nonce, low-S, compact r||s.
    CompactSignature sign(const Bytes32& digest) const;
    //! Recoverable ECDSA: the compact signature and the recovery id (0..3).
    std::pair<CompactSignature, int> sign_recoverable(const Bytes32& digest) const;

    //! SHA-256 of the compressed shared point (the BOLT 8 ECDH).
    Bytes32 ecdh(const PublicKey& remote) const;

private:
    SecureBytes secret_ = SecureBytes(32);
};

//! Verifies a compact signature; high-S signatures are normalised first (lax) unless strict.
bool verify(const PublicKey& key, const Bytes32& digest, const CompactSignature& signature, bool strict_low_s = false);

//! The public key that made a recoverable signature over `digest`.
Result<PublicKey> recover(const Bytes32& digest, const CompactSignature& signature, int recovery_id);

//! DER encoding of a compact signature (as Bitcoin scripts carry it, without the hash type).
std::vector<std::uint8_t> signature_to_der(const CompactSignature& signature);
//! Parses a strict DER signature into compact form.
Result<CompactSignature> signature_from_der(ByteView der);

}  // namespace ln::crypto
