// Our channel_update for one of our channels (BOLT 7): the fee policy a payer must follow to
// pass through us, signed with the node key. Used for the updates we send a private channel's
// peer, the ones forwarding failures carry, and those announced with public channels.
#pragma once

#include "crypto/secp256k1.hpp"
#include "wire/messages.hpp"

#include <cstdint>

namespace ln::gossip {

//! What our update says about one direction of a channel: ours, from us to the peer.
struct OwnChannelUpdate {
    crypto::Bytes32 chain_hash{};
    //! The real short channel id, or the alias the peer knows the channel by.
    std::uint64_t short_channel_id = 0;
    std::uint32_t timestamp = 0;
    crypto::PublicKey peer;
    //! Set while the channel cannot forward (the peer is away, the channel is closing).
    bool disabled = false;
    std::uint16_t cltv_expiry_delta = 0;
    std::uint64_t htlc_minimum_msat = 0;
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    //! The channel's capacity in msat.
    std::uint64_t htlc_maximum_msat = 0;
};

//! The direction bit of channel_flags: 0 when `from` is node_1 (the lesser key in compressed
//! form), 1 otherwise.
std::uint8_t direction_bit(const crypto::PublicKey& from, const crypto::PublicKey& to);

//! The digest a channel_update's signature covers: double SHA-256 of the encoded message after
//! its type and signature (from byte 2 + 64).
crypto::Bytes32 channel_update_digest(const wire::ChannelUpdate& update);

//! Builds and signs our update (message_flags bit 0 set: htlc_maximum_msat is present).
wire::ChannelUpdate make_channel_update(const OwnChannelUpdate& fields, const crypto::PrivateKey& node_key);

//! True when `update` is signed by `signer` (low-S required).
bool channel_update_signed_by(const wire::ChannelUpdate& update, const crypto::PublicKey& signer);

}  // namespace ln::gossip
