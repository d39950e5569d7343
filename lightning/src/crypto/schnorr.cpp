/*
 * Signs and verifies 32-byte messages with BIP 340 through the shared secp256k1 context. Signing
 * expands the key into a temporary keypair, mixes in fresh random bytes and wipes the keypair;
 * verifying works from the x coordinate alone.
 */
#include "crypto/schnorr.hpp"

#include "crypto/random.hpp"
#include "crypto/secp256k1_context.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <openssl/crypto.h>

#include <cstdlib>

namespace ln::crypto {

SchnorrSignature schnorr_sign(const PrivateKey& key, const Bytes32& message) {
    secp256k1_keypair keypair;
    // The key was checked when it was made, so only a broken library fails here.
    if (secp256k1_keypair_create(secp256k1_shared_context(), &keypair, key.bytes().data()) != 1) std::abort();
    std::array<std::uint8_t, 32> aux{};
    secure_random_bytes(aux);
    SchnorrSignature signature{};
    const int signed_ok = secp256k1_schnorrsig_sign32(secp256k1_shared_context(), signature.data(), message.data(), &keypair, aux.data());
    // The keypair holds the secret key, so it is wiped before the result is checked, on success
    // and failure alike.
    OPENSSL_cleanse(&keypair, sizeof keypair);
    if (signed_ok != 1) std::abort();
    return signature;
}

bool schnorr_verify(const PublicKey& key, const Bytes32& message, const SchnorrSignature& signature) {
    secp256k1_xonly_pubkey xonly;
    // Skips the parity byte of the 33-byte form, so a key and its negation verify the same
    // signatures.
    if (secp256k1_xonly_pubkey_parse(secp256k1_shared_context(), &xonly, key.bytes().data() + 1) != 1) return false;
    return secp256k1_schnorrsig_verify(secp256k1_shared_context(), signature.data(), message.data(), message.size(), &xonly) == 1;
}

}  // namespace ln::crypto
