// Sphinx onion packets of BOLT 4 (version 0, TLV hop payloads): the sender wraps one payload per
// hop so that each hop can read only its own and pass the rest on; each hop peels one layer.
// Pure functions on values: the caller supplies the session key, the node key and the
// associated data (the payment hash for an HTLC).
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"
#include "onion/onion_keys.hpp"
#include "wire/messages.hpp"

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ln::onion {

inline constexpr std::size_t HOP_PAYLOADS_SIZE = 1300;
inline constexpr std::size_t ONION_PACKET_SIZE = 1 + 33 + HOP_PAYLOADS_SIZE + 32;
inline constexpr std::size_t MAX_HOPS = 20;
inline constexpr std::uint8_t ONION_VERSION = 0;

using OnionBytes = std::array<std::uint8_t, ONION_PACKET_SIZE>;
using OnionView = std::span<const std::uint8_t, ONION_PACKET_SIZE>;

struct OnionHop {
    crypto::PublicKey node_id;
    //! The hop's `payload` TLV stream, without its length prefix (see hop_payload.hpp).
    std::vector<std::uint8_t> payload;
};

struct BuiltOnion {
    OnionBytes packet{};
    //! One per hop, in route order: the sender keeps them to read an error coming back.
    std::vector<SharedSecret> shared_secrets;
};

//! The secret the sender shares with each hop of `route` under `session_key`: what
//! build_onion hands back, computed again to read an error after the onion itself is gone.
Result<std::vector<SharedSecret>> route_secrets(std::span<const crypto::PublicKey> route,
                                                const crypto::PrivateKey& session_key);

//! Wraps 1 to 20 hops' payloads. Fails on a route of the wrong length, a payload shorter than two
//! bytes (those lengths are reserved) or payloads that together do not fit in 1300 bytes.
Result<BuiltOnion> build_onion(std::span<const OnionHop> hops, const crypto::PrivateKey& session_key,
                               crypto::ByteView associated_data);

struct PeeledOnion {
    std::vector<std::uint8_t> payload;  // this hop's TLV stream
    SharedSecret shared_secret;         // keep it to wrap an error going back
    //! The packet for the next hop; empty when this node is the final one (next HMAC all zero).
    std::optional<OnionBytes> next_packet;

    bool is_final() const { return !next_packet.has_value(); }
};

//! Why a packet could not be peeled, and how the node must answer.
struct PeelError {
    //! invalid_onion_version, invalid_onion_hmac or invalid_onion_key (with the SHA-256 of the
    //! onion) when the packet cannot be authenticated; invalid_onion_payload when it can, but
    //! this hop's entry is malformed.
    wire::FailureMessage failure;
    //! Set when the HMAC checked out: the answer then goes back as an error packet wrapped with
    //! this secret (update_fail_htlc). Unset: the answer is update_fail_malformed_htlc.
    std::optional<SharedSecret> shared_secret;
    std::string reason;

    bool is_malformed() const { return !shared_secret.has_value(); }
    //! The code for update_fail_malformed_htlc / the error packet.
    std::uint16_t failure_code() const { return wire::failure_code(failure); }
};

//! Peels this node's layer off `packet`.
std::expected<PeeledOnion, PeelError> peel_onion(OnionView packet, const crypto::PrivateKey& node_key,
                                                 crypto::ByteView associated_data);

//! One layer of a packet of any size (onion messages carry more than 1300 bytes of payloads).
struct PeeledPacket {
    std::vector<std::uint8_t> payload;
    SharedSecret shared_secret;
    //! The packet for the next hop, the same size; empty when this node is the final one.
    std::optional<std::vector<std::uint8_t>> next_packet;
};

//! A packet with `payloads_size` bytes of payloads (version, key, payloads, HMAC). Payloads of
//! any length are allowed, an empty one included. Fails when they do not fit.
Result<std::vector<std::uint8_t>> build_packet(std::span<const OnionHop> hops, const crypto::PrivateKey& session_key,
                                               crypto::ByteView associated_data, std::size_t payloads_size);

//! Peels this node's layer off a packet whose payload size is its length less the header and
//! HMAC. The error says why (not ours, altered, or a broken entry); no failure code applies.
Result<PeeledPacket> peel_packet(crypto::ByteView packet, const crypto::PrivateKey& node_key,
                                 crypto::ByteView associated_data);

}  // namespace ln::onion
