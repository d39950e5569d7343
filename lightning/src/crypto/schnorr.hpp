// BIP 340 Schnorr signatures over libsecp256k1, for the signed forms of offers: the key is a
// full point (the parity byte is dropped, as BIP 340 keys are x-only) and the message a digest.
#pragma once

#include "crypto/secp256k1.hpp"

namespace ln::crypto {

using SchnorrSignature = std::array<std::uint8_t, 64>;

//! BIP 340 signature of a 32-byte message, with fresh auxiliary randomness.
SchnorrSignature schnorr_sign(const PrivateKey& key, const Bytes32& message);

//! True when `signature` is a BIP 340 signature of `message` by the x-only form of `key`.
bool schnorr_verify(const PublicKey& key, const Bytes32& message, const SchnorrSignature& signature);

}  // namespace ln::crypto
