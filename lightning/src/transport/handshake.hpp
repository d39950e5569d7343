// The Noise_XK handshake that opens every Lightning connection: three acts that prove the
// responder's known node key, reveal and prove the initiator's, and agree the session keys.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/secure_memory.hpp"
#include "transport/cipher.hpp"

#include <optional>

namespace ln::transport {

inline constexpr std::size_t ACT_ONE_SIZE = 50;
inline constexpr std::size_t ACT_TWO_SIZE = 50;
inline constexpr std::size_t ACT_THREE_SIZE = 66;

//! A node's static key with its public half worked out once: deriving it costs as much as an
//! ECDH, and a listener would otherwise pay that on every handshake.
struct StaticKey {
    StaticKey(crypto::PrivateKey key) : secret(std::move(key)), public_key(secret.public_key()) {}
    crypto::PrivateKey secret;
    crypto::PublicKey public_key;
};

//! The initiator's side: it knows whom it calls.
class InitiatorHandshake {
public:
    //! `ephemeral` is fresh for every connection; tests pass fixed keys to replay known vectors.
    InitiatorHandshake(StaticKey local_static, crypto::PublicKey remote_static,
                       crypto::PrivateKey ephemeral = crypto::PrivateKey::generate());

    //! The 50 bytes to send first.
    std::vector<std::uint8_t> act_one();

    struct Finished {
        std::vector<std::uint8_t> act_three;  // 66 bytes to send
        Session session;
    };
    //! Reads the responder's 50 bytes; gives act three and the session.
    Result<Finished> read_act_two(crypto::ByteView act_two);

private:
    StaticKey local_static_;
    crypto::PublicKey remote_static_;
    crypto::PrivateKey ephemeral_;
    SecureBytes chaining_key_;
    crypto::Bytes32 hash_{};
    SecureBytes temp_key_;
};

//! The responder's side: it learns who called at act three.
class ResponderHandshake {
public:
    explicit ResponderHandshake(StaticKey local_static,
                                crypto::PrivateKey ephemeral = crypto::PrivateKey::generate());

    //! Reads the initiator's 50 bytes; gives the 50 bytes of act two.
    Result<std::vector<std::uint8_t>> read_act_one(crypto::ByteView act_one);
    //! Reads the initiator's 66 bytes; gives the session, which knows the initiator's key.
    Result<Session> read_act_three(crypto::ByteView act_three);

private:
    StaticKey local_static_;
    crypto::PrivateKey ephemeral_;
    std::optional<crypto::PublicKey> remote_ephemeral_;
    SecureBytes chaining_key_;
    crypto::Bytes32 hash_{};
    SecureBytes temp_key_;
};

}  // namespace ln::transport
