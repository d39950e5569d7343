// Hash functions, HMAC and PBKDF2 over OpenSSL's EVP interface.
#pragma once

#include "lightning/secure_memory.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ln::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes32 sha256(ByteView data);
//! SHA-256 applied twice, as Bitcoin uses it for transaction and block ids.
Bytes32 sha256d(ByteView data);
Bytes64 sha512(ByteView data);
std::array<std::uint8_t, 20> ripemd160(ByteView data);
//! RIPEMD-160 of SHA-256: the key and script hash of Bitcoin addresses.
std::array<std::uint8_t, 20> hash160(ByteView data);

Bytes32 hmac_sha256(ByteView key, ByteView data);
Bytes64 hmac_sha512(ByteView key, ByteView data);

//! PBKDF2 with HMAC-SHA-256 (RFC 8018), `length` output bytes.
SecureBytes pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);
//! PBKDF2 with HMAC-SHA-512 (RFC 8018), `length` output bytes.
SecureBytes pbkdf2_sha512(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

}  // namespace ln::crypto
