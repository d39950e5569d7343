// ChaCha20-Poly1305 AEAD (RFC 8439, 96-bit nonce) over OpenSSL's EVP interface, as the
// Lightning transport uses it: the 16-byte tag follows the ciphertext.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/result.hpp"

#include <vector>

namespace ln::crypto {

inline constexpr std::size_t CHACHA_POLY_TAG_SIZE = 16;

//! Encrypts `plaintext` under a 32-byte key and 12-byte nonce, authenticating `ad` as well.
std::vector<std::uint8_t> chacha20_poly1305_encrypt(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext);

//! Decrypts ciphertext-with-tag; fails when the input is shorter than the tag or the tag does not
//! verify (wrong key, nonce, associated data or altered bytes).
Result<std::vector<std::uint8_t>> chacha20_poly1305_decrypt(ByteView key, ByteView nonce, ByteView ad,
                                                            ByteView ciphertext_and_tag);

}  // namespace ln::crypto
