// AES-256-GCM with a 96-bit nonce, no associated data and the 16-byte tag appended.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <vector>

namespace ln::crypto {

inline constexpr std::size_t AES_GCM_NONCE_SIZE = 12;
inline constexpr std::size_t AES_GCM_TAG_SIZE = 16;

//! Encrypts `plaintext`; returns ciphertext followed by the tag. Fails with OpenSSL's error text.
Result<std::vector<std::uint8_t>> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext);

//! Decrypts ciphertext-with-tag. Fails when the input is shorter than the tag, the key or nonce
//! has the wrong size, or the tag does not verify.
Result<SecureBytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag);

}  // namespace ln::crypto
