#include "crypto/hkdf.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ln::crypto {

SecureBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                    EVP_PKEY_CTX_free);
    SecureBytes out(length);
    std::size_t out_len = length;
    // OpenSSL wants non-null pointers even for empty inputs.
    static const std::uint8_t empty = 0;
    auto ptr = [](ByteView v) { return v.empty() ? &empty : v.data(); };
    bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), ptr(salt), static_cast<int>(salt.size())) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ptr(ikm), static_cast<int>(ikm.size())) == 1 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), ptr(info), static_cast<int>(info.size())) == 1 &&
              EVP_PKEY_derive(ctx.get(), out.data(), &out_len) == 1 && out_len == length;
    if (!ok) {
        // Only a broken OpenSSL installation or a length beyond 255 blocks gets here.
        std::fputs("HKDF-SHA256 failed\n", stderr);
        std::abort();
    }
    return out;
}

}  // namespace ln::crypto
