// Our side of announcing a public channel: the channel_announcement both ends sign, our
// announcement_signatures for it, the check of the peer's, and the whole announcement once both
// are in; and our node_announcement. Our channel_update comes from own_channel_update.hpp.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ln::gossip {

//! What a channel's announcement states, from our side of it.
struct AnnouncedChannel {
    crypto::Bytes32 chain_hash{};
    std::uint64_t short_channel_id = 0;
    crypto::PublicKey our_node_id;
    crypto::PublicKey their_node_id;
    crypto::PublicKey our_funding_key;
    crypto::PublicKey their_funding_key;
};

//! The two signatures one end gives (announcement_signatures carries them).
struct EndSignatures {
    wire::Signature64 node_signature{};
    wire::Signature64 bitcoin_signature{};
    bool operator==(const EndSignatures&) const = default;
};

//! The channel_announcement with its ends in order (node_1 the lesser node id; each node's
//! funding key in the same slot) and no signatures yet.
wire::ChannelAnnouncement unsigned_announcement(const AnnouncedChannel& channel);

//! The digest both ends' four signatures cover.
Result<crypto::Bytes32> announcement_digest(const AnnouncedChannel& channel);

//! Our node and funding keys' signatures of the announcement.
Result<EndSignatures> sign_announcement(const AnnouncedChannel& channel, const crypto::PrivateKey& node_key,
                                        const crypto::PrivateKey& funding_key);

//! The peer's announcement_signatures: for this channel's short channel id, and both signatures
//! good (its node key, its funding key) over the announcement.
Result<EndSignatures> check_their_signatures(const AnnouncedChannel& channel,
                                              const wire::AnnouncementSignatures& theirs);

//! The whole channel_announcement (type first), both ends' signatures in place.
Result<std::vector<std::uint8_t>> signed_announcement(const AnnouncedChannel& channel, const EndSignatures& ours,
                                                      const EndSignatures& theirs);

//! Our node_announcement: `alias` (at most 32 bytes, zero padded), no address unless given
//! (`addresses`, descriptors one after another), our features, signed by our node key.
Result<std::vector<std::uint8_t>> make_node_announcement(const crypto::PrivateKey& node_key, std::uint32_t timestamp,
                                                         const std::string& alias,
                                                         const std::vector<std::uint8_t>& features,
                                                         const std::vector<std::uint8_t>& addresses);


}  // namespace ln::gossip
