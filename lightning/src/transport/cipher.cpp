/*
 * Encrypts and authenticates Lightning messages with ChaCha20-Poly1305, using a counter as nonce.
 * A Session holds one CipherState per direction, both starting from the same chaining key. Each
 * message uses the cipher twice, length then body, and the reader must decrypt in that order or
 * its counter no longer matches the sender's.
 */
#include "transport/cipher.hpp"

#include "crypto/chacha20_poly1305.hpp"
#include "crypto/hkdf.hpp"

namespace ln::transport {

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    // Counter 0x0102 gives byte 4 = 0x02 and byte 5 = 0x01, the rest zero.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

CipherState::CipherState(crypto::ByteView key, crypto::ByteView chaining_key)
    : key_(key.begin(), key.end()), chaining_key_(chaining_key.begin(), chaining_key.end()) {}

std::vector<std::uint8_t> CipherState::encrypt(crypto::ByteView plaintext) {
    auto out = crypto::chacha20_poly1305_encrypt(key_, nonce_bytes(nonce_), {}, plaintext);
    advance();
    return out;
}

Result<std::vector<std::uint8_t>> CipherState::decrypt(crypto::ByteView ciphertext_and_tag) {
    auto out = crypto::chacha20_poly1305_decrypt(key_, nonce_bytes(nonce_), {}, ciphertext_and_tag);
    // A failed decryption leaves the nonce where it was.
    if (!out) return out;
    advance();
    return out;
}

void CipherState::advance() {
    // Nonces 0 to 999 serve one key; the 1000th use rotates it, which is after 500 messages.
    if (++nonce_ < KEY_ROTATION_INTERVAL) return;
    // ck', k' = HKDF(ck, k)
    SecureBytes next = crypto::hkdf_sha256(chaining_key_, key_, {}, 64);
    // The first half becomes the chaining key, the second the cipher key. Both derive from the old
    // pair, so neither is overwritten before the HKDF has run.
    chaining_key_.assign(next.begin(), next.begin() + 32);
    key_.assign(next.begin() + 32, next.end());
    nonce_ = 0;
}

Session::Session(crypto::ByteView send_key, crypto::ByteView receive_key, crypto::ByteView chaining_key,
                 crypto::PublicKey remote_static)
    : send_(send_key, chaining_key), receive_(receive_key, chaining_key), remote_static_(remote_static) {}

Result<std::vector<std::uint8_t>> Session::encrypt_message(crypto::ByteView message) {
    if (message.size() > MAX_MESSAGE_SIZE) return fail("message longer than 65535 bytes");
    // Big-endian: 300 bytes is sent as 0x01 0x2c, and the whole frame is 18 + 300 + 16 = 334
    // bytes.
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(message.size() >> 8),
                                    static_cast<std::uint8_t>(message.size())};
    auto out = send_.encrypt(length);
    auto body = send_.encrypt(message);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Result<std::size_t> Session::decrypt_length(crypto::ByteView header) {
    if (header.size() != LENGTH_HEADER_SIZE) return fail("message header must be 18 bytes");
    auto length = receive_.decrypt(header);
    if (!length) return fail("message length failed authentication");
    return (std::size_t{(*length)[0]} << 8) | (*length)[1];
}

Result<std::vector<std::uint8_t>> Session::decrypt_body(crypto::ByteView body_and_tag) {
    auto body = receive_.decrypt(body_and_tag);
    if (!body) return fail("message body failed authentication");
    return body;
}

}  // namespace ln::transport
