/*
 * Pins the hash, hex and AES-256-GCM helpers to fixed inputs and exact results; the tests share no
 * state, so each failure points at one helper.
 */
#include "crypto/aes_gcm.hpp"
#include "crypto/hash.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

namespace {

using ln::crypto::as_bytes;

TEST(Hashes, KnownAnswers) {
    EXPECT_EQ(ln::hex::encode(ln::crypto::sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ln::hex::encode(ln::crypto::ripemd160(as_bytes("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
    // RFC 4231 test case 2.
    EXPECT_EQ(ln::hex::encode(ln::crypto::hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 7914 section 11: PBKDF2-HMAC-SHA-256, "passwd"/"salt", 1 round.
    EXPECT_EQ(ln::hex::encode(ln::crypto::pbkdf2_sha256(as_bytes("passwd"), as_bytes("salt"), 1, 16)),
              "55ac046e56e3089fec1691c22544b605");
}

TEST(Hex, DecodeRules) {
    EXPECT_EQ(ln::hex::decode("00ffAb").value(), (std::vector<std::uint8_t>{0x00, 0xff, 0xab}));
    EXPECT_EQ(ln::hex::decode("abc").error().message, "odd number of hex digits");
    // Positions count characters from 0, so the 'g' in "0g" is at 1. The texts are compared whole:
    // rewording an error breaks these checks.
    EXPECT_EQ(ln::hex::decode("0g").error().message, "invalid hex character 'g' at position 1");
    EXPECT_EQ(ln::hex::decode("").value().size(), 0u);
}

TEST(AesGcm, RoundTripAndTamper) {
    std::vector<std::uint8_t> key(32, 7), nonce(12, 9);
    auto sealed = ln::crypto::aes256_gcm_encrypt(key, nonce, as_bytes("hello")).value();
    // GCM ciphertext is as long as its plaintext, so "hello" gives 5 bytes plus the 16-byte tag,
    // 21 in all.
    EXPECT_EQ(sealed.size(), 5u + 16u);
    auto opened = ln::crypto::aes256_gcm_decrypt(key, nonce, sealed).value();
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "hello");
    // One flipped bit must fail authentication, giving an error instead of altered plaintext.
    sealed[0] ^= 1;
    EXPECT_FALSE(ln::crypto::aes256_gcm_decrypt(key, nonce, sealed));
    // 15 bytes cannot even hold the tag, so the length has to be checked before the tag is split
    // off.
    EXPECT_FALSE(ln::crypto::aes256_gcm_decrypt(key, nonce, std::vector<std::uint8_t>(15)));
}

}  // namespace
