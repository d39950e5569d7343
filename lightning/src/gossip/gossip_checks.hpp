// What a peer's gossip must prove before it reaches the graph: the signatures of
// channel_announcement, channel_update and node_announcement over the bytes as received, the
// chain they name, the order of a channel's ends, an update newer than the one held and not
// dated far ahead, and a funding output that is the channel's 2-of-2. Pure: the chain lookups
// that find the output live elsewhere and hand it in here.
#pragma once

#include "bitcoin/script.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <optional>

namespace ln::gossip {

//! The parts of a short channel id: the block, the transaction's index in it, the output.
struct ShortChannelId {
    std::uint32_t block_height = 0;
    std::uint32_t tx_index = 0;
    std::uint16_t output_index = 0;

    static ShortChannelId from(std::uint64_t scid) {
        return {static_cast<std::uint32_t>(scid >> 40), static_cast<std::uint32_t>((scid >> 16) & 0xFFFFFF),
                static_cast<std::uint16_t>(scid & 0xFFFF)};
    }
};

//! How far ahead of our clock a channel_update may be dated (clocks drift; a day is generous).
constexpr std::uint32_t MAX_UPDATE_CLOCK_AHEAD_SECONDS = 86'400;

//! channel_update's message_flags bit 0: htlc_maximum_msat is present (it must be).
constexpr std::uint8_t UPDATE_MUST_BE_ONE = 0x01;
//! channel_update's channel_flags: bit 0 the direction (set: sent by node_2), bit 1 disabled.
constexpr std::uint8_t UPDATE_DIRECTION = 0x01;
constexpr std::uint8_t UPDATE_DISABLED = 0x02;

//! The digest the signatures of a gossip message cover: double SHA-256 of the message (type
//! first, as received) after its first `signatures` 64-byte signatures, trailing bytes included.
//! Fails when the message is too short to hold them.
Result<crypto::Bytes32> signed_digest(crypto::ByteView message, std::size_t signatures);

//! A channel_announcement on its own: our chain, node_id_1 below node_id_2, and all four
//! signatures (both nodes', both funding keys') over `message`, the bytes it was decoded from.
Result<void> check_channel_announcement(crypto::ByteView message, const wire::ChannelAnnouncement& announcement,
                                        const crypto::Bytes32& chain_hash);

//! The script the announced channel's funding output must have: the P2WSH of the 2-of-2 of
//! its two bitcoin keys.
bitcoin::Script announced_funding_script(const wire::ChannelAnnouncement& announcement);

//! The output found on the chain at the announcement's short channel id, checked to be the
//! channel's funding output and unspent. Returns the channel's capacity in satoshis.
Result<std::uint64_t> check_funding_output(const wire::ChannelAnnouncement& announcement,
                                           const bitcoin::Script& script_pubkey, std::uint64_t value_sats,
                                           bool spent);

//! What the graph already knows of the channel a channel_update is for.
struct AnnouncedEnds {
    crypto::PublicKey node_1;
    crypto::PublicKey node_2;
    //! The timestamp of the update held for the update's direction, if any.
    std::optional<std::uint32_t> held_timestamp;
};

//! Why a well-signed channel_update or node_announcement is still not taken: ignoring it is
//! right, and the peer did nothing wrong (an update we have, one from the future).
enum class Freshness { Newer, NotNewer, TooFarAhead };

//! A channel_update for an announced channel: our chain, htlc_maximum_msat present (the
//! must_be_one flag), signed by the end its direction bit names. The returned freshness says
//! whether it replaces the held one (`now` is our Unix time).
Result<Freshness> check_channel_update(crypto::ByteView message, const wire::ChannelUpdate& update,
                                       const crypto::Bytes32& chain_hash, const AnnouncedEnds& ends,
                                       std::uint32_t now);

//! A node_announcement: signed by its node, for a node the graph has an announced channel of
//! (`announced`), newer than the one held (`held_timestamp`).
Result<Freshness> check_node_announcement(crypto::ByteView message, const wire::NodeAnnouncement& announcement,
                                          bool announced, std::optional<std::uint32_t> held_timestamp,
                                          std::uint32_t now);

}  // namespace ln::gossip
