/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * get a keyed context from one shared setup function, run the data through it, and then either
 * append the tag or check it. Failures come back as results, and the context is freed on each path
 * by its owning pointer. A nonce must not repeat under the same key, and nothing here tracks that,
 * so it falls to the caller.
 */
#include "crypto/aes_gcm.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace ln::crypto {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Takes the oldest queued error and drops the rest, so a later call does not report this failure
// again. The fixed text covers an empty queue.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "aead::Error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

Result<CipherCtx> init(ByteView key, ByteView nonce, bool encrypt) {
    if (key.size() != 32) return fail("AES-256-GCM needs a 32-byte key");
    if (nonce.size() != AES_GCM_NONCE_SIZE) return fail("AES-GCM needs a 12-byte nonce");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error_text());
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is loaded.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
        return fail(openssl_error_text());
    return ctx;
}

}  // namespace

Result<std::vector<std::uint8_t>> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext) {
    auto ctx = init(key, nonce, true);
    if (!ctx) return std::unexpected(ctx.error());
    std::vector<std::uint8_t> out(plaintext.size() + AES_GCM_TAG_SIZE);
    int len = 0;
    int total = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return fail(openssl_error_text());
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx->get(), out.data() + total, &len) != 1) return fail(openssl_error_text());
    total += len;
    // The tag exists only after the final step. A 5-byte plaintext gives total = 5, with the tag
    // in bytes 5 to 20.
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, AES_GCM_TAG_SIZE, out.data() + total) != 1)
        return fail(openssl_error_text());
    out.resize(static_cast<std::size_t>(total) + AES_GCM_TAG_SIZE);
    return out;
}

Result<SecureBytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag) {
    if (ciphertext_and_tag.size() < AES_GCM_TAG_SIZE) return fail("ciphertext shorter than the authentication tag");
    auto ctx = init(key, nonce, false);
    if (!ctx) return std::unexpected(ctx.error());
    const std::size_t body = ciphertext_and_tag.size() - AES_GCM_TAG_SIZE;
    // The spare tag-sized room keeps the buffer non-empty even when the body is; the last resize
    // trims it.
    SecureBytes out(body + AES_GCM_TAG_SIZE);
    int len = 0;
    int total = 0;
    if (body > 0) {
        if (EVP_DecryptUpdate(ctx->get(), out.data(), &len, ciphertext_and_tag.data(), static_cast<int>(body)) != 1)
            return fail("authentication failed");
        total = len;
    }
    std::array<std::uint8_t, AES_GCM_TAG_SIZE> tag{};
    std::copy(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(body), ciphertext_and_tag.end(), tag.begin());
    // The expected tag must be set before the final call, which does the comparison. Until that
    // succeeds the bytes in out are unauthenticated, so they are not returned on failure.
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, AES_GCM_TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx->get(), out.data() + total, &len) != 1) {
        ERR_clear_error();
        return fail("authentication failed");
    }
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

}  // namespace ln::crypto
