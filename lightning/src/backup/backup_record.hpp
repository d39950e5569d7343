// What a peer keeps for us so that the recovery phrase alone brings back our channels: for each
// channel that can still hold money of ours, who the peer is and where to reach it, which funding
// output it spends, and what finds our output on a commitment of the peer's (the channel key index
// and the commitment format: `to_remote` pays the payment basepoint of that index). This is the
// plain record; backup_blob.hpp encrypts and pads it.
#pragma once

#include "bitcoin/transaction.hpp"
#include "channel/channel_state.hpp"
#include "channel/commitment_format.hpp"
#include "crypto/hash.hpp"
#include "lightning/public_key.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ln::backup {

//! Addresses kept per peer, and the length of each: a node announces a handful at most, and a
//! host:port of a Tor v3 host is 68 characters.
inline constexpr std::size_t MAX_PEER_ADDRESSES = 4;
inline constexpr std::size_t MAX_ADDRESS_LENGTH = 255;
//! What the channel count's field holds; the padded blob fits far fewer (see backup_blob.hpp).
inline constexpr std::size_t MAX_CHANNELS = 65535;

struct BackupChannel {
    crypto::PublicKey peer;
    //! host:port, as parse_peer_address reads them; the one we last reached the peer at first.
    std::vector<std::string> peer_addresses;
    channel::ChannelId channel_id{};
    channel::UserChannelId user_channel_id{};
    bitcoin::OutPoint funding_outpoint;
    std::uint64_t funding_sat = 0;
    channel::CommitmentFormat format = channel::CommitmentFormat::StaticRemoteKey;
    //! Our keys: ChannelKeyRoot::channel(key_index).
    std::uint32_t key_index = 0;
    bool is_funder = false;

    bool operator==(const BackupChannel&) const = default;
};

struct BackupRecord {
    //! Raised each time the record's content changes, so two copies of ours can be ordered.
    std::uint64_t sequence = 0;
    std::vector<BackupChannel> channels;

    bool operator==(const BackupRecord&) const = default;
};

//! The record's bytes (no padding, no encryption). Fails past the limits above, which the
//! decoder would refuse.
Result<std::vector<std::uint8_t>> encode_record(const BackupRecord& record);

//! Reads a record back. Refuses trailing bytes, a point off the curve, an unparsable address,
//! more addresses than MAX_PEER_ADDRESSES, an unknown commitment format, a key index at or
//! above 2^31, a channel id that is not its funding outpoint's, and a channel listed twice.
Result<BackupRecord> decode_record(crypto::ByteView bytes);

}  // namespace ln::backup
