// The encrypted message framing that follows the handshake: each message travels as an
// encrypted two-byte length (with its tag) and the encrypted body (with its tag); each
// direction rotates its key after 1000 uses.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <cstdint>
#include <vector>

namespace ln::transport {

inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t LENGTH_HEADER_SIZE = 2 + TAG_SIZE;
inline constexpr std::size_t MAX_MESSAGE_SIZE = 65535;
inline constexpr std::uint64_t KEY_ROTATION_INTERVAL = 1000;

//! One direction's key, nonce and chaining key.
class CipherState {
public:
    CipherState(crypto::ByteView key, crypto::ByteView chaining_key);

    std::vector<std::uint8_t> encrypt(crypto::ByteView plaintext);
    Result<std::vector<std::uint8_t>> decrypt(crypto::ByteView ciphertext_and_tag);

private:
    void advance();

    SecureBytes key_;
    SecureBytes chaining_key_;
    std::uint64_t nonce_ = 0;
};

//! The 96-bit AEAD nonce: four zero bytes and the counter in little-endian order.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t counter);

//! An established connection's cryptographic state.
class Session {
public:
    Session(crypto::ByteView send_key, crypto::ByteView receive_key, crypto::ByteView chaining_key,
            crypto::PublicKey remote_static);

    //! The framed, encrypted message. Fails if the message exceeds 65535 bytes.
    Result<std::vector<std::uint8_t>> encrypt_message(crypto::ByteView message);

    //! Reading a message is two steps, as the bytes arrive: the 18-byte header gives the
    //! body's length, then the body and its tag (length + 16 bytes) give the message.
    Result<std::size_t> decrypt_length(crypto::ByteView header);
    Result<std::vector<std::uint8_t>> decrypt_body(crypto::ByteView body_and_tag);

    //! The peer's node key, proven by the handshake.
    const crypto::PublicKey& remote_static() const { return remote_static_; }

private:
    CipherState send_;
    CipherState receive_;
    crypto::PublicKey remote_static_;
};

}  // namespace ln::transport
