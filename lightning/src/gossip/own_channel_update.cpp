/*
 * Builds, signs and checks channel_update messages. Signing and checking share one digest
 * function, which encodes the message and hashes what follows the signature, so both cover the
 * same bytes.
 */
#include "gossip/own_channel_update.hpp"

#include "crypto/hash.hpp"

#include <algorithm>

namespace ln::gossip {
namespace {

constexpr std::uint8_t FLAG_HTLC_MAXIMUM = 1;  // message_flags bit 0
constexpr std::uint8_t FLAG_DIRECTION = 1;     // channel_flags bit 0
constexpr std::uint8_t FLAG_DISABLED = 2;      // channel_flags bit 1
constexpr std::size_t SIGNED_FROM = 2 + 64;

}  // namespace

std::uint8_t direction_bit(const crypto::PublicKey& from, const crypto::PublicKey& to) {
    const auto a = from.bytes();
    const auto b = to.bytes();
    // Equal keys count as not less and give 1. A key starting 02 against one starting 03 gives 0.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? 0 : FLAG_DIRECTION;
}

crypto::Bytes32 channel_update_digest(const wire::ChannelUpdate& update) {
    auto bytes = update.encode();
    // An update that cannot be encoded yields an all-zero digest instead of an error.
    if (!bytes || bytes->size() < SIGNED_FROM) return crypto::Bytes32{};
    return crypto::sha256d(crypto::ByteView(*bytes).subspan(SIGNED_FROM));
}

wire::ChannelUpdate make_channel_update(const OwnChannelUpdate& fields, const crypto::PrivateKey& node_key) {
    wire::ChannelUpdate update;
    update.chain_hash = fields.chain_hash;
    update.short_channel_id = fields.short_channel_id;
    update.timestamp = fields.timestamp;
    update.message_flags = FLAG_HTLC_MAXIMUM;
    update.channel_flags = direction_bit(node_key.public_key(), fields.peer);
    // Added to the direction bit, not put in its place: a disabled update from node_2 has flags 3.
    if (fields.disabled) update.channel_flags |= FLAG_DISABLED;
    update.cltv_expiry_delta = fields.cltv_expiry_delta;
    update.htlc_minimum_msat = fields.htlc_minimum_msat;
    update.fee_base_msat = fields.fee_base_msat;
    update.fee_proportional_millionths = fields.fee_proportional_millionths;
    update.htlc_maximum_msat = fields.htlc_maximum_msat;
    // Signed last, since a field changed after this would no longer match the signature.
    update.signature = node_key.sign(channel_update_digest(update));
    return update;
}

bool channel_update_signed_by(const wire::ChannelUpdate& update, const crypto::PublicKey& signer) {
    // Encoded here as well so that a failure returns false and the all-zero digest is not verified
    // against.
    auto bytes = update.encode();
    if (!bytes || bytes->size() < SIGNED_FROM) return false;
    return crypto::verify(signer, channel_update_digest(update), update.signature, true);
}

}  // namespace ln::gossip
