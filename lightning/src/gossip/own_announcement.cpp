/*
 * Turns what two channel ends agree on into one channel_announcement both can sign, and builds our
 * own node_announcement. Signing, checking the peer's signatures and the final assembly rebuild
 * the message from the same AnnouncedChannel, so just the two signature pairs need keeping between
 * those steps. One comparison of node ids picks the slots throughout, which is how both ends
 * arrive at the same bytes to sign.
 */
#include "gossip/own_announcement.hpp"

#include "gossip/gossip_checks.hpp"

#include <algorithm>

namespace ln::gossip {
namespace {

bool we_are_node_1(const AnnouncedChannel& c) { return c.our_node_id.bytes() < c.their_node_id.bytes(); }

// Leaves out the four leading signatures, so the digest is the same whether they are still blank
// or already filled in.
Result<crypto::Bytes32> digest_of(const wire::ChannelAnnouncement& announcement) {
    auto bytes = announcement.encode();
    if (!bytes) return std::unexpected(bytes.error());
    return signed_digest(*bytes, 4);
}

// Signs the part of an encoded message after its first signature and puts the signature in place.
Result<std::vector<std::uint8_t>> signed_once(Result<std::vector<std::uint8_t>> encoded, const crypto::PrivateKey& key) {
    // An encoding error passes straight through, so a caller can hand over the result of encode()
    // unchecked.
    if (!encoded) return encoded;
    auto digest = signed_digest(*encoded, 1);
    if (!digest) return std::unexpected(digest.error());
    const auto signature = key.sign(*digest);
    // The signature field follows the two type bytes and lies outside the signed part, so filling
    // it in afterwards keeps the digest valid.
    std::copy(signature.begin(), signature.end(), encoded->begin() + 2);
    return encoded;
}

}  // namespace

wire::ChannelAnnouncement unsigned_announcement(const AnnouncedChannel& c) {
    wire::ChannelAnnouncement a;
    a.chain_hash = c.chain_hash;
    a.short_channel_id = c.short_channel_id;
    const bool first = we_are_node_1(c);
    a.node_id_1 = first ? c.our_node_id : c.their_node_id;
    a.node_id_2 = first ? c.their_node_id : c.our_node_id;
    // Funding keys follow their node's slot and are not sorted themselves: if our node id is the
    // greater, our funding key is bitcoin_key_2 even when it is the lesser of the two.
    a.bitcoin_key_1 = first ? c.our_funding_key : c.their_funding_key;
    a.bitcoin_key_2 = first ? c.their_funding_key : c.our_funding_key;
    return a;
}

Result<crypto::Bytes32> announcement_digest(const AnnouncedChannel& channel) {
    return digest_of(unsigned_announcement(channel));
}

Result<EndSignatures> sign_announcement(const AnnouncedChannel& channel, const crypto::PrivateKey& node_key,
                                        const crypto::PrivateKey& funding_key) {
    // Other keys would sign without complaint, but the result would not verify against the keys
    // the announcement states.
    if (node_key.public_key() != channel.our_node_id || funding_key.public_key() != channel.our_funding_key)
        return fail("the keys given do not match the channel's announcement");
    auto digest = digest_of(unsigned_announcement(channel));
    if (!digest) return std::unexpected(digest.error());
    return EndSignatures{node_key.sign(*digest), funding_key.sign(*digest)};
}

Result<EndSignatures> check_their_signatures(const AnnouncedChannel& channel,
                                              const wire::AnnouncementSignatures& theirs) {
    // Compared first because the digest is built from our own short channel id: signatures made
    // for another id would otherwise be reported as bad ones.
    if (theirs.short_channel_id != channel.short_channel_id)
        return fail("announcement_signatures for short channel id " + std::to_string(theirs.short_channel_id) +
                    ", not the channel's " + std::to_string(channel.short_channel_id));
    auto digest = digest_of(unsigned_announcement(channel));
    if (!digest) return std::unexpected(digest.error());
    if (!crypto::verify(channel.their_node_id, *digest, theirs.node_signature))
        return fail("announcement_signatures with a node_signature that is not the peer's");
    if (!crypto::verify(channel.their_funding_key, *digest, theirs.bitcoin_signature))
        return fail("announcement_signatures with a bitcoin_signature that is not the peer's funding key's");
    return EndSignatures{theirs.node_signature, theirs.bitcoin_signature};
}

Result<std::vector<std::uint8_t>> signed_announcement(const AnnouncedChannel& channel, const EndSignatures& ours,
                                                      const EndSignatures& theirs) {
    // Nothing is verified here, so the peer's pair must have passed check_their_signatures before.
    auto a = unsigned_announcement(channel);
    const bool first = we_are_node_1(channel);
    const auto& one = first ? ours : theirs;
    const auto& two = first ? theirs : ours;
    a.node_signature_1 = one.node_signature;
    a.bitcoin_signature_1 = one.bitcoin_signature;
    a.node_signature_2 = two.node_signature;
    a.bitcoin_signature_2 = two.bitcoin_signature;
    return a.encode();
}

Result<std::vector<std::uint8_t>> make_node_announcement(const crypto::PrivateKey& node_key, std::uint32_t timestamp,
                                                         const std::string& alias,
                                                         const std::vector<std::uint8_t>& features,
                                                         const std::vector<std::uint8_t>& addresses) {
    wire::NodeAnnouncement n;
    // The limit counts bytes, not characters, so an alias with multi-byte UTF-8 letters reaches it
    // sooner.
    if (alias.size() > n.alias.size()) return fail("the node alias is longer than 32 bytes");
    std::copy(alias.begin(), alias.end(), n.alias.begin());
    n.features = features;
    n.timestamp = timestamp;
    n.node_id = node_key.public_key();
    n.addresses = addresses;
    return signed_once(n.encode(), node_key);
}

}  // namespace ln::gossip
