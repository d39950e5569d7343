/*
 * Seals and opens messages with ChaCha20-Poly1305 and associated data through OpenSSL. Both
 * directions start from one function that loads the key, nonce and associated data. Conditions a
 * peer can cause, a short input or a tag mismatch, come back as failed results, while wrong key or
 * nonce sizes and OpenSSL failures abort the process. Callers must therefore pass a 32-byte key
 * and a 12-byte nonce, and use each nonce once per key.
 */
#include "crypto/chacha20_poly1305.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ln::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void broken(const char* what) {
    // Sizes are checked before OpenSSL is called, so only a broken installation gets here.
    std::fprintf(stderr, "ChaCha20-Poly1305: %s failed\n", what);
    std::abort();
}

//! Fetched once: the implicit lookup behind EVP_chacha20_poly1305() costs as much as sealing a
//! short message, and the transport seals two per message.
const EVP_CIPHER* cipher() {
    // A function-local static is initialised once even with concurrent first calls. The fetched
    // cipher is kept for the life of the process.
    static EVP_CIPHER* c = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (fetched == nullptr) broken("fetch");
        return fetched;
    }();
    return c;
}

CipherCtx start(ByteView key, ByteView nonce, ByteView ad, bool encrypt) {
    if (key.size() != 32 || nonce.size() != 12) broken("key or nonce size");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher(), nullptr, key.data(), nonce.data(),
                                  encrypt ? 1 : 0) != 1)
        broken("init");
    // A null output pointer tells OpenSSL that the input is associated data. It has to go in
    // before any message bytes, and decryption needs the same bytes or the tag will not match.
    if (!ad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        broken("associated data");
    return ctx;
}

}  // namespace

std::vector<std::uint8_t> chacha20_poly1305_encrypt(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext) {
    CipherCtx ctx = start(key, nonce, ad, true);
    std::vector<std::uint8_t> out(plaintext.size() + CHACHA_POLY_TAG_SIZE);
    int len = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        broken("encrypt");
    // A stream cipher holds nothing back, so the final call adds no bytes and the tag starts right
    // at plaintext.size(): 5 bytes in, 21 out.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1) broken("finish");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, CHACHA_POLY_TAG_SIZE,
                            out.data() + plaintext.size()) != 1)
        broken("tag");
    return out;
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_decrypt(ByteView key, ByteView nonce, ByteView ad,
                                                            ByteView ciphertext_and_tag) {
    if (ciphertext_and_tag.size() < CHACHA_POLY_TAG_SIZE) return fail("ciphertext shorter than its tag");
    std::size_t body = ciphertext_and_tag.size() - CHACHA_POLY_TAG_SIZE;
    CipherCtx ctx = start(key, nonce, ad, false);
    std::vector<std::uint8_t> out(body);
    int len = 0;
    if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(),
                                      static_cast<int>(body)) != 1)
        broken("decrypt");
    std::uint8_t tag[CHACHA_POLY_TAG_SIZE];
    // The control call takes a non-const pointer, so the tag is copied out of the read-only view.
    std::copy_n(ciphertext_and_tag.data() + body, CHACHA_POLY_TAG_SIZE, tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, CHACHA_POLY_TAG_SIZE, tag) != 1) broken("tag");
    // Tampering, a wrong key and wrong associated data all show up here; the decrypted bytes are
    // dropped with out.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) return fail("authentication tag mismatch");
    return out;
}

}  // namespace ln::crypto
