// Base58 and Base58Check: the text form of legacy addresses, WIF keys and BIP 32 extended keys.
#pragma once

#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::base58 {

//! Longest text the decoders accept. Every Bitcoin use is far shorter (extended keys are 111
//! characters); the limit keeps the quadratic conversion cheap on hostile input.
inline constexpr std::size_t MAX_TEXT_LENGTH = 200;

//! Base58 text of the bytes (leading zero bytes become leading '1's).
std::string encode(std::span<const std::uint8_t> bytes);

//! Decodes Base58 text. Errors: "base58 text is empty", "base58 text is too long",
//! "invalid base58 character 'c' at position n".
Result<std::vector<std::uint8_t>> decode(std::string_view text);

//! Base58 of payload + the first four bytes of its double SHA-256.
std::string encode_check(std::span<const std::uint8_t> payload);

//! Decodes Base58Check text and returns the payload without the checksum. Errors: those of
//! decode, "base58check data is too short", "invalid base58check checksum".
Result<std::vector<std::uint8_t>> decode_check(std::string_view text);

//! The same for secrets (WIF keys, extended private keys): the intermediate buffers and the
//! result live in wiping memory.
SecureString encode_check_secret(std::span<const std::uint8_t> payload);
Result<SecureBytes> decode_check_secret(std::string_view text);

}  // namespace ln::base58
