// The keys and byte streams that BOLT 4 derives from a hop's shared secret: each key is
// HMAC-SHA256 keyed by its name ("rho", "mu", "um", "ammag", "pad") over the secret, and each
// stream is ChaCha20 over zeros with a zero nonce (safe because no key is ever used twice).
#pragma once

#include "crypto/hash.hpp"

#include <string_view>
#include <vector>

namespace ln::onion {

using SharedSecret = crypto::Bytes32;

//! HMAC-SHA256 with the key type's name (without a terminating zero) as the key.
crypto::Bytes32 derive_key(std::string_view key_type, const crypto::Bytes32& secret);

//! `length` bytes of ChaCha20 keystream under `key`, nonce and counter zero.
std::vector<std::uint8_t> cipher_stream(const crypto::Bytes32& key, std::size_t length);

//! XORs the keystream of `key` into `data`.
void apply_cipher_stream(const crypto::Bytes32& key, std::span<std::uint8_t> data);

//! Constant-time comparison of two HMACs, so a forger learns nothing from timing.
bool hmac_equal(const crypto::Bytes32& a, const crypto::Bytes32& b);

}  // namespace ln::onion
