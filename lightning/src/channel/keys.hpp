// BOLT 3 key derivation: the keys of one commitment from the basepoints and that commitment's
// per-commitment point, the revocation keys, and the per-commitment secrets generated from a
// channel's commitment seed. Pure functions; secrets stay in wiping memory.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/public_key.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <cstdint>

namespace ln::channel {

//! Per-commitment secret indexes are 48 bits wide. The first commitment uses the highest
//! index and each later one the next lower, so commitment number n uses FIRST_SECRET_INDEX - n.
inline constexpr std::uint64_t FIRST_SECRET_INDEX = (std::uint64_t{1} << 48) - 1;
inline constexpr std::size_t SECRET_SIZE = 32;

//! The secret index of commitment number `commitment_number` (0 for the first commitment).
constexpr std::uint64_t secret_index(std::uint64_t commitment_number) {
    return FIRST_SECRET_INDEX - commitment_number;
}

//! BOLT 3 `derive_secret`: from a secret whose index agrees with `index` above bit `bits - 1`,
//! flips and hashes for each set bit of `index` below `bits`, highest first. `base` must be 32
//! bytes and `bits` at most 48 (the caller's invariants; checked by the public callers).
SecureBytes derive_secret(crypto::ByteView base, unsigned bits, std::uint64_t index);

//! The per-commitment secret of `index` generated from a 32-byte commitment seed (BOLT 3
//! `generate_from_seed`). Fails on a seed of another size or an index above 48 bits.
Result<SecureBytes> per_commitment_secret(crypto::ByteView seed, std::uint64_t index);

//! per_commitment_secret·G. Fails if the 32 bytes are not a valid scalar.
Result<crypto::PublicKey> per_commitment_point(crypto::ByteView secret);

//! basepoint + SHA256(per_commitment_point || basepoint)·G: localpubkey, the htlc pubkeys and
//! the delayed pubkeys, each from its own basepoint.
Result<crypto::PublicKey> derive_pubkey(const crypto::PublicKey& basepoint,
                                        const crypto::PublicKey& per_commitment_point);
//! The private key of derive_pubkey: basepoint_secret + SHA256(per_commitment_point || basepoint).
Result<crypto::PrivateKey> derive_privkey(const crypto::PrivateKey& basepoint_secret,
                                          const crypto::PublicKey& per_commitment_point);

//! revocation_basepoint·SHA256(revocation_basepoint || per_commitment_point)
//!   + per_commitment_point·SHA256(per_commitment_point || revocation_basepoint).
Result<crypto::PublicKey> derive_revocation_pubkey(const crypto::PublicKey& revocation_basepoint,
                                                   const crypto::PublicKey& per_commitment_point);
//! The private key of derive_revocation_pubkey, which needs both the basepoint secret and the
//! per-commitment secret the peer reveals when it revokes that commitment.
Result<crypto::PrivateKey> derive_revocation_privkey(const crypto::PrivateKey& revocation_basepoint_secret,
                                                     crypto::ByteView per_commitment_secret);

}  // namespace ln::channel
