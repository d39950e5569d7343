// Our channel_update: the fields from our policy, the direction from the node ids' order, and a
// signature over the message after its type and signature that the peer can check.
#include "gossip/own_channel_update.hpp"

#include "crypto/hash.hpp"

#include <gtest/gtest.h>

namespace ln::gossip {
namespace {

crypto::PrivateKey key(std::uint8_t byte) { return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value(); }

OwnChannelUpdate fields_towards(const crypto::PublicKey& peer) {
    OwnChannelUpdate f;
    f.chain_hash.fill(0x06);
    f.short_channel_id = 0x0001020003000001;
    f.timestamp = 1'700'000'000;
    f.peer = peer;
    f.cltv_expiry_delta = 72;
    f.htlc_minimum_msat = 1;
    f.fee_base_msat = 1000;
    f.fee_proportional_millionths = 100;
    f.htlc_maximum_msat = 500'000'000;
    return f;
}

TEST(OwnChannelUpdate, CarriesOurPolicyAndASignatureThePeerCanCheck) {
    const auto ours = key(0x11), theirs = key(0x22);
    auto update = make_channel_update(fields_towards(theirs.public_key()), ours);
    EXPECT_EQ(update.short_channel_id, 0x0001020003000001u);
    EXPECT_EQ(update.message_flags, 1);  // htlc_maximum_msat present
    EXPECT_EQ(update.cltv_expiry_delta, 72);
    EXPECT_EQ(update.fee_base_msat, 1000u);
    EXPECT_EQ(update.fee_proportional_millionths, 100u);
    EXPECT_EQ(update.htlc_maximum_msat, 500'000'000u);
    EXPECT_TRUE(channel_update_signed_by(update, ours.public_key()));
    EXPECT_FALSE(channel_update_signed_by(update, theirs.public_key()));

    // The signature covers exactly the bytes after type and signature: double SHA-256 of them.
    auto bytes = update.encode().value();
    ASSERT_EQ(bytes.size(), 2u + 64 + 32 + 8 + 4 + 1 + 1 + 2 + 8 + 4 + 4 + 8);
    EXPECT_EQ(channel_update_digest(update), crypto::sha256d(crypto::ByteView(bytes).subspan(66)));
    // The message survives the wire, and any changed byte breaks the signature.
    auto decoded = wire::ChannelUpdate::decode(crypto::ByteView(bytes).subspan(2)).value();
    EXPECT_TRUE(channel_update_signed_by(decoded, ours.public_key()));
    for (std::size_t at = 66; at < bytes.size(); at += 7) {
        auto tampered = bytes;
        tampered[at] ^= 0x01;
        auto changed = wire::ChannelUpdate::decode(crypto::ByteView(tampered).subspan(2)).value();
        EXPECT_FALSE(channel_update_signed_by(changed, ours.public_key())) << "byte " << at;
    }
}

TEST(OwnChannelUpdate, DirectionFollowsTheNodeIdsAndDisablingSetsTheSecondBit) {
    const auto a = key(0x11), b = key(0x22);
    const bool a_first = a.public_key().bytes()[0] < b.public_key().bytes()[0] ||
                         (a.public_key().bytes()[0] == b.public_key().bytes()[0] &&
                          std::lexicographical_compare(a.public_key().bytes().begin(), a.public_key().bytes().end(),
                                                       b.public_key().bytes().begin(), b.public_key().bytes().end()));
    const auto from_a = make_channel_update(fields_towards(b.public_key()), a);
    const auto from_b = make_channel_update(fields_towards(a.public_key()), b);
    EXPECT_EQ(from_a.channel_flags & 1, a_first ? 0 : 1);
    EXPECT_EQ(from_b.channel_flags & 1, a_first ? 1 : 0);
    EXPECT_EQ(from_a.channel_flags & 2, 0);
    auto fields = fields_towards(b.public_key());
    fields.disabled = true;
    EXPECT_EQ(make_channel_update(fields, a).channel_flags & 2, 2);
}

}  // namespace
}  // namespace ln::gossip
