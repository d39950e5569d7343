#include "crypto/schnorr.hpp"

#include "crypto/random.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace ln::crypto {

namespace {

//! A context of its own: the ECDSA wrappers keep theirs private, and both are read-only once made.
const secp256k1_context* context() {
    static const secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
        if (c == nullptr) {
            std::fputs("cannot create the secp256k1 context\n", stderr);
            std::abort();
        }
        std::array<std::uint8_t, 32> seed{};
        secure_random_bytes(seed);
        if (secp256k1_context_randomize(c, seed.data()) != 1) std::abort();
        OPENSSL_cleanse(seed.data(), seed.size());
        return c;
    }();
    return ctx;
}

}  // namespace

SchnorrSignature schnorr_sign(const PrivateKey& key, const Bytes32& message) {
    secp256k1_keypair keypair;
    // The key was checked when it was made, so only a broken library fails here.
    if (secp256k1_keypair_create(context(), &keypair, key.bytes().data()) != 1) std::abort();
    std::array<std::uint8_t, 32> aux{};
    secure_random_bytes(aux);
    SchnorrSignature signature{};
    const int signed_ok = secp256k1_schnorrsig_sign32(context(), signature.data(), message.data(), &keypair, aux.data());
    OPENSSL_cleanse(&keypair, sizeof keypair);
    if (signed_ok != 1) std::abort();
    return signature;
}

bool schnorr_verify(const PublicKey& key, const Bytes32& message, const SchnorrSignature& signature) {
    secp256k1_xonly_pubkey xonly;
    if (secp256k1_xonly_pubkey_parse(context(), &xonly, key.bytes().data() + 1) != 1) return false;
    return secp256k1_schnorrsig_verify(context(), signature.data(), message.data(), message.size(), &xonly) == 1;
}

}  // namespace ln::crypto
