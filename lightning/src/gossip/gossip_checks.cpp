/*
 * Decides whether decoded gossip messages may be believed, from the raw bytes, the decoded fields
 * and what the caller already knows. Each message check hashes the signed part with signed_digest
 * and verifies the signatures against keys from the message or from the known channel. Updates and
 * node announcements that pass are then graded by freshness, so a stale one is a normal result and
 * not an error. The funding output is checked separately, once the caller has found it.
 */
#include "gossip/gossip_checks.hpp"

#include "channel/scripts.hpp"

#include <string>

namespace ln::gossip {
namespace {

constexpr std::size_t TYPE_BYTES = 2;
constexpr std::size_t SIGNATURE_BYTES = 64;

bool signed_by(const crypto::PublicKey& key, const crypto::Bytes32& digest, const wire::Signature64& signature) {
    return crypto::verify(key, digest, signature);
}

Freshness freshness(std::uint32_t timestamp, std::optional<std::uint32_t> held, std::uint32_t now) {
    // An equal timestamp counts as not newer, so a repeat of the held message is not taken again.
    if (held && timestamp <= *held) return Freshness::NotNewer;
    // The first comparison keeps the unsigned subtraction from wrapping for past timestamps. With
    // now at 1000, 87400 is still accepted and 87401 is too far ahead.
    if (timestamp > now && timestamp - now > MAX_UPDATE_CLOCK_AHEAD_SECONDS) return Freshness::TooFarAhead;
    return Freshness::Newer;
}

}  // namespace

Result<crypto::Bytes32> signed_digest(crypto::ByteView message, std::size_t signatures) {
    // The signed part starts at byte 66 after one signature and at byte 258 after four.
    const std::size_t start = TYPE_BYTES + signatures * SIGNATURE_BYTES;
    if (message.size() < start) return fail("gossip message too short for its signatures");
    return crypto::sha256d(message.subspan(start));
}

Result<void> check_channel_announcement(crypto::ByteView message, const wire::ChannelAnnouncement& a,
                                        const crypto::Bytes32& chain_hash) {
    if (a.chain_hash != chain_hash) return fail("channel_announcement for another chain");
    // The comparison is strict, so a channel with the same node at both ends is refused too.
    if (!(a.node_id_1.bytes() < a.node_id_2.bytes()))
        return fail("channel_announcement whose node_id_1 is not below node_id_2");
    // Hashing and four signature checks cost the most, so they come after the plain comparisons.
    auto digest = signed_digest(message, 4);
    if (!digest) return std::unexpected(digest.error());
    if (!signed_by(a.node_id_1, *digest, a.node_signature_1))
        return fail("channel_announcement with a bad node_signature_1");
    if (!signed_by(a.node_id_2, *digest, a.node_signature_2))
        return fail("channel_announcement with a bad node_signature_2");
    if (!signed_by(a.bitcoin_key_1, *digest, a.bitcoin_signature_1))
        return fail("channel_announcement with a bad bitcoin_signature_1");
    if (!signed_by(a.bitcoin_key_2, *digest, a.bitcoin_signature_2))
        return fail("channel_announcement with a bad bitcoin_signature_2");
    return {};
}

bitcoin::Script announced_funding_script(const wire::ChannelAnnouncement& a) {
    return bitcoin::p2wsh_script_for(channel::funding_script(a.bitcoin_key_1, a.bitcoin_key_2));
}

Result<std::uint64_t> check_funding_output(const wire::ChannelAnnouncement& a, const bitcoin::Script& script_pubkey,
                                           std::uint64_t value_sats, bool spent) {
    // Rebuilding the script from the announced keys ties the output on the chain to this
    // announcement. Without it, a channel could claim the value of an unrelated output.
    if (script_pubkey != announced_funding_script(a))
        return fail("the output at the announced channel's short channel id is not its 2-of-2 funding output");
    if (spent) return fail("the announced channel's funding output is spent");
    return value_sats;
}

Result<Freshness> check_channel_update(crypto::ByteView message, const wire::ChannelUpdate& update,
                                       const crypto::Bytes32& chain_hash, const AnnouncedEnds& ends,
                                       std::uint32_t now) {
    if (update.chain_hash != chain_hash) return fail("channel_update for another chain");
    // Both are required: the flag as sent and the field as decoded.
    if (!(update.message_flags & UPDATE_MUST_BE_ONE) || !update.htlc_maximum_msat)
        return fail("channel_update without htlc_maximum_msat");
    auto digest = signed_digest(message, 1);
    if (!digest) return std::unexpected(digest.error());
    // The direction bit is itself under the signature, so one end cannot pass off its update as
    // the other's. The ends must be those of the update's own channel, and the held timestamp that
    // of the same direction, since neither is compared here.
    const auto& signer = (update.channel_flags & UPDATE_DIRECTION) ? ends.node_2 : ends.node_1;
    if (!signed_by(signer, *digest, update.signature))
        return fail("channel_update not signed by the node of its direction");
    return freshness(update.timestamp, ends.held_timestamp, now);
}

Result<Freshness> check_node_announcement(crypto::ByteView message, const wire::NodeAnnouncement& announcement,
                                          bool announced, std::optional<std::uint32_t> held_timestamp,
                                          std::uint32_t now) {
    auto digest = signed_digest(message, 1);
    if (!digest) return std::unexpected(digest.error());
    if (!signed_by(announcement.node_id, *digest, announcement.signature))
        return fail("node_announcement not signed by its node");
    // Tested after the signature, so this error means the message was genuine but its node has no
    // known channel.
    if (!announced) return fail("node_announcement for a node without an announced channel");
    return freshness(announcement.timestamp, held_timestamp, now);
}

}  // namespace ln::gossip
