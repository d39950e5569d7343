/*
 * Derives named keys from a shared secret with HMAC-SHA256 and expands a key into ChaCha20
 * keystream through OpenSSL. cipher_stream is apply_cipher_stream run over zeros, so the two agree
 * byte for byte under one key. A failing OpenSSL call aborts the process, so callers get no error
 * to check.
 */
#include "onion/onion_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ln::onion {

namespace {

[[noreturn]] void broken(const char* what) {
    // Key and IV sizes are fixed here, so only a broken OpenSSL installation gets here.
    std::fprintf(stderr, "onion ChaCha20: %s failed\n", what);
    std::abort();
}

// Fetches the cipher on the first call and keeps it for the life of the process; C++ runs a static
// local's initialiser once even if threads race here.
const EVP_CIPHER* chacha20() {
    static EVP_CIPHER* fetched = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
        if (c == nullptr) broken("fetch");
        return c;
    }();
    return fetched;
}

}  // namespace

crypto::Bytes32 derive_key(std::string_view key_type, const crypto::Bytes32& secret) {
    return crypto::hmac_sha256(crypto::as_bytes(key_type), secret);
}

void apply_cipher_stream(const crypto::Bytes32& key, std::span<std::uint8_t> data) {
    // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) followed by the 96-bit
    // nonce; BOLT 4 wants both zero.
    const std::array<std::uint8_t, 16> iv{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), chacha20(), nullptr, key.data(), iv.data()) != 1)
        broken("init");
    std::size_t done = 0;
    while (done < data.size()) {
        // EVP_EncryptUpdate takes an int length, so long data goes in pieces of at most 1 MiB, and
        // the context carries the keystream position from one to the next.
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &written, data.data() + done, chunk) != 1 ||
            written != chunk)
            broken("update");
        done += static_cast<std::size_t>(chunk);
    }
}

std::vector<std::uint8_t> cipher_stream(const crypto::Bytes32& key, std::size_t length) {
    std::vector<std::uint8_t> stream(length, 0);
    apply_cipher_stream(key, stream);
    return stream;
}

bool hmac_equal(const crypto::Bytes32& a, const crypto::Bytes32& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ln::onion
