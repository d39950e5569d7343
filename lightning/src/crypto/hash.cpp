/*
 * Computes digests, HMACs and PBKDF2 keys by passing an OpenSSL algorithm to one of three local
 * helpers, so that the public functions do little more than choose the algorithm and output size.
 * The helpers use OpenSSL's one-shot calls and keep no state between them. An OpenSSL failure ends
 * the process through die, which is why callers get plain values and have no error to check.
 */
#include "crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace ln::crypto {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "OpenSSL failure: %s\n", what);
    std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // N must be the algorithm's output size, 32 for SHA-256 or 20 for RIPEMD-160, since OpenSSL
    // writes that many bytes into out; len reports how many it wrote.
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        die("digest");
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    // An empty span may hold a null pointer, so an empty key is passed as a real address with
    // length 0.
    const std::uint8_t* key_ptr = key.empty() ? &empty : key.data();
    if (HMAC(md, key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) == nullptr || len != N)
        die("hmac");
    return out;
}

SecureBytes pbkdf2(const EVP_MD* md, ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    // The derived key is written straight into wiping memory, with no ordinary buffer in between.
    SecureBytes out(length);
    static const std::uint8_t empty = 0;
    const char* pass_ptr = reinterpret_cast<const char*>(password.empty() ? &empty : password.data());
    const std::uint8_t* salt_ptr = salt.empty() ? &empty : salt.data();
    if (PKCS5_PBKDF2_HMAC(pass_ptr, static_cast<int>(password.size()), salt_ptr, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), md, static_cast<int>(length), out.data()) != 1)
        die("pbkdf2");
    return out;
}

}  // namespace

Bytes32 sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }

Bytes32 sha256d(ByteView data) {
    Bytes32 first = sha256(data);
    return sha256(first);
}

Bytes64 sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }

std::array<std::uint8_t, 20> ripemd160(ByteView data) {
    return digest<20>(EVP_ripemd160(), data);
}

std::array<std::uint8_t, 20> hash160(ByteView data) { return ripemd160(sha256(data)); }

Bytes32 hmac_sha256(ByteView key, ByteView data) { return hmac<32>(EVP_sha256(), key, data); }

Bytes64 hmac_sha512(ByteView key, ByteView data) { return hmac<64>(EVP_sha512(), key, data); }

SecureBytes pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    return pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

SecureBytes pbkdf2_sha512(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    return pbkdf2(EVP_sha512(), password, salt, iterations, length);
}

}  // namespace ln::crypto
