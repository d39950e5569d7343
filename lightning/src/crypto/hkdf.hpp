// HKDF with SHA-256 (RFC 5869) over OpenSSL's EVP interface.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/secure_memory.hpp"

namespace ln::crypto {

//! Extract-then-expand: `length` bytes (at most 255 * 32) from `ikm` under `salt` and `info`.
SecureBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

}  // namespace ln::crypto
