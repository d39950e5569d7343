#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ln::crypto {

namespace {

[[noreturn]] void broken() {
    // Only a broken OpenSSL installation or a length beyond 255 blocks gets here.
    std::fputs("HKDF-SHA256 failed\n", stderr);
    std::abort();
}

//! Fetched once: looking the algorithm up costs more than deriving a key with it, and every
//! BOLT 8 handshake derives eight.
EVP_KDF* hkdf_algorithm() {
    static EVP_KDF* kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
        if (k == nullptr) broken();
        return k;
    }();
    return kdf;
}

}  // namespace

SecureBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf_algorithm()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx) broken();
    // OpenSSL wants non-null pointers even for empty inputs.
    static std::uint8_t empty = 0;
    auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &empty : v.data()); };
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) broken();
    return out;
}

}  // namespace ln::crypto
