/*
 * Wraps libsecp256k1 for key parsing, tweaking, ECDSA, ECDH and key recovery, all through one
 * shared context created on first use. Public keys are held as 33 compressed bytes; an operation
 * on one parses them into a library point, works on that and serialises the result. Private keys
 * are range-checked when made, so a later refusal to sign or derive with one aborts the process,
 * while the parsers and tweaks report bad input as a failure.
 */
#include "crypto/secp256k1.hpp"
#include "crypto/secp256k1_context.hpp"

#include "crypto/random.hpp"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ln::crypto {

const secp256k1_context* secp256k1_shared_context() {
    // The static initialiser runs once, even when several threads make the first call together,
    // and the context is kept until the process ends.
    static const secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
        if (c == nullptr) {
            std::fputs("cannot create the secp256k1 context\n", stderr);
            std::abort();
        }
        std::array<std::uint8_t, 32> seed{};
        secure_random_bytes(seed);
        // Randomising blinds the library's secret-key arithmetic against side channels. It changes
        // the context, so it has to happen here, before any other caller can see it.
        if (secp256k1_context_randomize(c, seed.data()) != 1) std::abort();
        OPENSSL_cleanse(seed.data(), seed.size());
        return c;
    }();
    return ctx;
}

namespace {

bool load_point(const std::array<std::uint8_t, 33>& bytes, secp256k1_pubkey& out) {
    return secp256k1_ec_pubkey_parse(secp256k1_shared_context(), &out, bytes.data(), bytes.size()) == 1;
}

std::array<std::uint8_t, 33> store_point(const secp256k1_pubkey& point) {
    std::array<std::uint8_t, 33> out{};
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(secp256k1_shared_context(), out.data(), &len, &point, SECP256K1_EC_COMPRESSED);
    return out;
}

}  // namespace

Result<PublicKey> PublicKey::parse(ByteView bytes) {
    if (bytes.size() != 33 && bytes.size() != 65) return fail("public key must be 33 or 65 bytes");
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(secp256k1_shared_context(), &point, bytes.data(), bytes.size()) != 1)
        return fail("malformed public key");
    PublicKey key;
    // Whatever encoding came in, the compressed form is kept, so a 65-byte and a 33-byte encoding
    // of the same point give equal bytes.
    key.compressed_ = store_point(point);
    return key;
}

std::array<std::uint8_t, 65> PublicKey::uncompressed() const {
    secp256k1_pubkey point;
    load_point(compressed_, point);
    std::array<std::uint8_t, 65> out{};
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(secp256k1_shared_context(), out.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED);
    return out;
}

Result<PublicKey> PublicKey::tweak_add(ByteView tweak32) const {
    if (tweak32.size() != 32) return fail("tweak must be 32 bytes");
    secp256k1_pubkey point;
    load_point(compressed_, point);
    // Adds tweak * G to the point, which gives the public key of the private key that
    // PrivateKey::tweak_add makes from the same tweak. It fails when the tweak is n or more, or
    // when the sum is the point at infinity.
    if (secp256k1_ec_pubkey_tweak_add(secp256k1_shared_context(), &point, tweak32.data()) != 1) return fail("invalid tweak");
    PublicKey key;
    key.compressed_ = store_point(point);
    return key;
}

Result<PublicKey> PublicKey::tweak_mul(ByteView tweak32) const {
    if (tweak32.size() != 32) return fail("tweak must be 32 bytes");
    secp256k1_pubkey point;
    load_point(compressed_, point);
    // A tweak of zero is refused here, unlike in tweak_add, because the product would be infinity.
    if (secp256k1_ec_pubkey_tweak_mul(secp256k1_shared_context(), &point, tweak32.data()) != 1) return fail("invalid tweak");
    PublicKey key;
    key.compressed_ = store_point(point);
    return key;
}

Result<PublicKey> PublicKey::combine(std::span<const PublicKey> keys) {
    if (keys.empty()) return fail("nothing to combine");
    // The library wants an array of pointers. points gets its full size first and is not resized
    // afterwards, so the addresses stored in pointers stay valid.
    std::vector<secp256k1_pubkey> points(keys.size());
    std::vector<const secp256k1_pubkey*> pointers(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        load_point(keys[i].compressed_, points[i]);
        pointers[i] = &points[i];
    }
    secp256k1_pubkey sum;
    if (secp256k1_ec_pubkey_combine(secp256k1_shared_context(), &sum, pointers.data(), pointers.size()) != 1)
        return fail("points sum to infinity");
    PublicKey key;
    key.compressed_ = store_point(sum);
    return key;
}

Result<PrivateKey> PrivateKey::from_bytes(ByteView bytes) {
    if (bytes.size() != 32) return fail("private key must be 32 bytes");
    if (secp256k1_ec_seckey_verify(secp256k1_shared_context(), bytes.data()) != 1) return fail("private key out of range");
    PrivateKey key;
    std::copy(bytes.begin(), bytes.end(), key.secret_.begin());
    return key;
}

PrivateKey PrivateKey::generate() {
    PrivateKey key;
    // Draws again until the bytes form a number from 1 to n - 1. n is so close to 2^256 that a
    // second round is practically never needed.
    do {
        secure_random_bytes(key.secret_);
    } while (secp256k1_ec_seckey_verify(secp256k1_shared_context(), key.secret_.data()) != 1);
    return key;
}

PublicKey PrivateKey::public_key() const {
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(secp256k1_shared_context(), &point, secret_.data()) != 1) std::abort();  // checked on creation
    PublicKey key = PublicKey::parse(store_point(point)).value();
    return key;
}

Result<PrivateKey> PrivateKey::tweak_add(ByteView tweak32) const {
    if (tweak32.size() != 32) return fail("tweak must be 32 bytes");
    PrivateKey out = *this;
    if (secp256k1_ec_seckey_tweak_add(secp256k1_shared_context(), out.secret_.data(), tweak32.data()) != 1) return fail("invalid tweak");
    return out;
}

Result<PrivateKey> PrivateKey::tweak_mul(ByteView tweak32) const {
    if (tweak32.size() != 32) return fail("tweak must be 32 bytes");
    PrivateKey out = *this;
    if (secp256k1_ec_seckey_tweak_mul(secp256k1_shared_context(), out.secret_.data(), tweak32.data()) != 1) return fail("invalid tweak");
    return out;
}

CompactSignature PrivateKey::sign(const Bytes32& digest) const {
    secp256k1_ecdsa_signature sig;
    // The null nonce function selects the library's RFC 6979 default, so the same key and digest
    // give the same signature each time.
    if (secp256k1_ecdsa_sign(secp256k1_shared_context(), &sig, digest.data(), secret_.data(), nullptr, nullptr) != 1) std::abort();
    CompactSignature out{};
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_shared_context(), out.data(), &sig);
    return out;
}

std::pair<CompactSignature, int> PrivateKey::sign_recoverable(const Bytes32& digest) const {
    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_sign_recoverable(secp256k1_shared_context(), &sig, digest.data(), secret_.data(), nullptr, nullptr) != 1)
        std::abort();
    CompactSignature out{};
    int recovery_id = 0;
    // The recovery id tells which candidate was the nonce point: r alone fixes neither its y
    // parity nor whether its x was reduced modulo n.
    secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_shared_context(), out.data(), &recovery_id, &sig);
    return {out, recovery_id};
}

Bytes32 PrivateKey::ecdh(const PublicKey& remote) const {
    secp256k1_pubkey point;
    load_point(remote.bytes(), point);
    Bytes32 out{};
    // The library's default hash is SHA-256 over the compressed shared point.
    if (secp256k1_ecdh(secp256k1_shared_context(), out.data(), &point, secret_.data(), nullptr, nullptr) != 1) std::abort();
    return out;
}

bool verify(const PublicKey& key, const Bytes32& digest, const CompactSignature& signature, bool strict_low_s) {
    secp256k1_pubkey point;
    if (!load_point(key.bytes(), point)) return false;
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_signature_parse_compact(secp256k1_shared_context(), &sig, signature.data()) != 1) return false;
    // normalize returns 1 when s was high, and rewrites sig in low-S form, the only form the
    // library's verify accepts. It must stand first in the condition: placed after strict_low_s,
    // the call would be skipped in lax mode and valid high-S signatures would be rejected.
    if (secp256k1_ecdsa_signature_normalize(secp256k1_shared_context(), &sig, &sig) == 1 && strict_low_s) return false;
    return secp256k1_ecdsa_verify(secp256k1_shared_context(), &sig, digest.data(), &point) == 1;
}

Result<PublicKey> recover(const Bytes32& digest, const CompactSignature& signature, int recovery_id) {
    if (recovery_id < 0 || recovery_id > 3) return fail("recovery id must be 0 to 3");
    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_shared_context(), &sig, signature.data(), recovery_id) != 1)
        return fail("malformed signature");
    secp256k1_pubkey point;
    // A different digest usually recovers a different key instead of failing, so success alone
    // does not show who signed.
    if (secp256k1_ecdsa_recover(secp256k1_shared_context(), &point, &sig, digest.data()) != 1) return fail("signature does not recover a key");
    return PublicKey::parse(store_point(point));
}

std::vector<std::uint8_t> signature_to_der(const CompactSignature& signature) {
    secp256k1_ecdsa_signature sig;
    secp256k1_ecdsa_signature_parse_compact(secp256k1_shared_context(), &sig, signature.data());
    // 72 bytes is the longest encoding: 2 for the sequence header and, for each of r and s, 2 of
    // header plus up to 33 of value, so 2 + 2 * 35. The 33rd byte is a zero put before a value
    // whose top bit is set.
    std::vector<std::uint8_t> out(72);
    std::size_t len = out.size();
    secp256k1_ecdsa_signature_serialize_der(secp256k1_shared_context(), out.data(), &len, &sig);
    out.resize(len);
    return out;
}

Result<CompactSignature> signature_from_der(ByteView der) {
    secp256k1_ecdsa_signature sig;
    if (der.empty() || secp256k1_ecdsa_signature_parse_der(secp256k1_shared_context(), &sig, der.data(), der.size()) != 1)
        return fail("malformed DER signature");
    CompactSignature out{};
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_shared_context(), out.data(), &sig);
    return out;
}

}  // namespace ln::crypto
