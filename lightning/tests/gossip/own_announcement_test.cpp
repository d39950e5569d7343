// Announcing our channel: each end signs the same announcement, each checks the other's
// announcement_signatures, and the assembled announcement, our channel_update and our
// node_announcement pass our checks and Electrum's.
#include "gossip/own_announcement.hpp"
#include "gossip/own_channel_update.hpp"

#include "bitcoin/network.hpp"
#include "encoding/hex.hpp"
#include "gossip/gossip_checks.hpp"

#include "../electrum_script.hpp"

#include <gtest/gtest.h>

namespace ln {
namespace {

// Plays both ends of a channel with fixed keys, so that every run signs the same data. Each end
// describes the channel from its own side, signs the announcement, and passes its signatures to
// the other end as a wire message. Those are checked before being joined with the receiver's own
// into the full announcement. The second test feeds altered messages to that check and compares
// the exact errors.
crypto::PrivateKey key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret;
    secret.fill(fill);
    return crypto::PrivateKey::from_bytes(secret).value();
}

struct End {
    crypto::PrivateKey node, funding;
};

// Keys go in as ours then theirs, whatever the order of the node ids; putting them in announcement
// order is left to the gossip functions. The default id is block 500, transaction 0, output 7,
// which is 549755813888007 in decimal.
gossip::AnnouncedChannel seen_by(const End& us, const End& them, std::uint64_t scid = (std::uint64_t{500} << 40) | 7) {
    return {bitcoin::genesis_hash(Network::Regtest), scid, us.node.public_key(), them.node.public_key(),
            us.funding.public_key(), them.funding.public_key()};
}

// The id is passed separately from the signatures, so a message can name one channel while its
// signatures cover another.
wire::AnnouncementSignatures message_of(const gossip::EndSignatures& s, std::uint64_t scid) {
    wire::AnnouncementSignatures m;
    m.short_channel_id = scid;
    m.node_signature = s.node_signature;
    m.bitcoin_signature = s.bitcoin_signature;
    return m;
}

TEST(OwnAnnouncement, BothEndsBuildTheSameSignedAnnouncement) {
    // Each end builds the announcement in its order (node_1 the lesser id), whoever it is.
    const End alice{key(0x21), key(0x31)}, bob{key(0x12), key(0x41)};
    // Worked out from the public keys, because the order of the secrets says nothing about the
    // order of the ids.
    const bool alice_first = alice.node.public_key().bytes() < bob.node.public_key().bytes();
    const auto for_alice = seen_by(alice, bob), for_bob = seen_by(bob, alice);
    const auto alice_sigs = gossip::sign_announcement(for_alice, alice.node, alice.funding).value();
    const auto bob_sigs = gossip::sign_announcement(for_bob, bob.node, bob.funding).value();
    // On success this yields the peer's signatures, ready to be joined with our own below.
    const auto at_alice = gossip::check_their_signatures(for_alice, message_of(bob_sigs, for_alice.short_channel_id));
    const auto at_bob = gossip::check_their_signatures(for_bob, message_of(alice_sigs, for_bob.short_channel_id));
    ASSERT_TRUE(at_alice.has_value()) << at_alice.error().message;
    ASSERT_TRUE(at_bob.has_value()) << at_bob.error().message;
    const auto from_alice = gossip::signed_announcement(for_alice, alice_sigs, *at_alice).value();
    const auto from_bob = gossip::signed_announcement(for_bob, bob_sigs, *at_bob).value();
    // Byte equality needs both ends to agree on the order of the keys and of all four signatures,
    // though each passed its own first.
    EXPECT_EQ(from_alice, from_bob);
    // The encoded message starts with a two-byte type, which decode does not take; the checks
    // below get the whole message as well as the decoded fields.
    const auto decoded = wire::ChannelAnnouncement::decode(crypto::ByteView(from_alice).subspan(2)).value();
    const auto& first = alice_first ? alice : bob;
    EXPECT_EQ(decoded.node_id_1, first.node.public_key());
    // The funding key must move together with its owner's node id, or the bitcoin signatures would
    // sit beside the wrong keys.
    EXPECT_EQ(decoded.bitcoin_key_1, first.funding.public_key());
    EXPECT_TRUE(gossip::check_channel_announcement(from_alice, decoded, for_alice.chain_hash).has_value());

    // Alice's channel_update (direction 1 when her node id is the greater) and node_announcement.
    gossip::OwnChannelUpdate fields;
    fields.chain_hash = for_alice.chain_hash;
    fields.short_channel_id = for_alice.short_channel_id;
    fields.timestamp = 1'700'000'000;
    // The update has no field for the peer; its id is needed only to settle the direction bit.
    fields.peer = bob.node.public_key();
    fields.cltv_expiry_delta = 40;
    fields.htlc_minimum_msat = 1000;
    fields.fee_base_msat = 1000;
    fields.fee_proportional_millionths = 100;
    fields.htlc_maximum_msat = 990'000'000;
    const auto update = gossip::make_channel_update(fields, alice.node).encode().value();
    const auto u = wire::ChannelUpdate::decode(crypto::ByteView(update).subspan(2)).value();
    EXPECT_EQ(u.channel_flags, alice_first ? 0 : gossip::UPDATE_DIRECTION);
    EXPECT_EQ(gossip::check_channel_update(update, u, for_alice.chain_hash,
                                           {decoded.node_id_1, decoded.node_id_2, std::nullopt}, 1'700'000'000)
                  .value(),
              gossip::Freshness::Newer);
    const auto node = gossip::make_node_announcement(alice.node, 1'700'000'000, "alice", {}, {}).value();
    const auto n = wire::NodeAnnouncement::decode(crypto::ByteView(node).subspan(2)).value();
    // Reads up to the first zero byte, which works because an alias shorter than the 32-byte field
    // is padded with zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.alias.data())), "alice");
    EXPECT_TRUE(n.addresses.empty());
    EXPECT_EQ(gossip::check_node_announcement(node, n, true, std::nullopt, 1'700'000'000).value(),
              gossip::Freshness::Newer);
    // One byte more than the alias field holds: it is refused, not cut short.
    EXPECT_FALSE(gossip::make_node_announcement(alice.node, 1, std::string(33, 'a'), {}, {}).has_value());

    const auto electrum = test::run_electrum_script("lightning/tests/gossip/electrum_verify_gossip.py",
                                                    {hex::encode(from_alice), hex::encode(node), hex::encode(update)});
    // Skipping comes last, so the checks above have already run, and their failures still count,
    // where Electrum is not available.
    if (!electrum.skip_reason.empty()) GTEST_SKIP() << electrum.skip_reason;
    // A verdict missing from the output reads as an empty string and fails, so a script that stops
    // early cannot pass.
    for (const char* verdict : {"VERDICT0", "VERDICT1", "VERDICT2"})
        EXPECT_EQ(electrum.values.count(verdict) ? electrum.values.at(verdict) : "", "ok") << electrum.output;
}

TEST(OwnAnnouncement, ThePeersSignaturesAreChecked) {
    const End alice{key(0x21), key(0x31)}, bob{key(0x12), key(0x41)}, mallory{key(0x13), key(0x51)};
    const auto for_alice = seen_by(alice, bob);
    const auto bob_sigs = gossip::sign_announcement(seen_by(bob, alice), bob.node, bob.funding).value();
    auto swapped = bob_sigs;
    // Both signatures are genuine and cover the right announcement, but each now stands where the
    // other key's is expected.
    std::swap(swapped.node_signature, swapped.bitcoin_signature);
    // Signed for id ...008 but sent below under ...007, so only the signed content gives the
    // mismatch away.
    const auto other_channel =
        gossip::sign_announcement(seen_by(bob, alice, for_alice.short_channel_id + 1), bob.node, bob.funding).value();
    // Signed from this node's own view of a channel with alice, since signing refuses keys that
    // the announcement does not name.
    const auto not_bob = gossip::sign_announcement(seen_by(mallory, alice), mallory.node, mallory.funding).value();
    // In the third case the signatures are good and only the named id is wrong, so the error gives
    // both ids. In the other three the node signature is the one reported, even where the bitcoin
    // signature is wrong too.
    const struct {
        const char* what;
        wire::AnnouncementSignatures sent;
        const char* error;
    } cases[] = {
        {"node and bitcoin signatures swapped", message_of(swapped, for_alice.short_channel_id),
         "announcement_signatures with a node_signature that is not the peer's"},
        {"signed for another short channel id", message_of(other_channel, for_alice.short_channel_id),
         "announcement_signatures with a node_signature that is not the peer's"},
        {"another short channel id named", message_of(bob_sigs, for_alice.short_channel_id + 1),
         "announcement_signatures for short channel id 549755813888008, not the channel's 549755813888007"},
        {"signed by another node", message_of(not_bob, for_alice.short_channel_id),
         "announcement_signatures with a node_signature that is not the peer's"},
    };
    for (const auto& c : cases) {
        const auto checked = gossip::check_their_signatures(for_alice, c.sent);
        // Stops before error() is read from a result that holds none.
        ASSERT_FALSE(checked.has_value()) << c.what;
        EXPECT_EQ(checked.error().message, c.error) << c.what;
    }
    auto wrong_funding = message_of(bob_sigs, for_alice.short_channel_id);
    // The node signature stays bob's. With both wrong, the node signature's error would be
    // reported and the bitcoin check would go untested.
    wrong_funding.bitcoin_signature = not_bob.bitcoin_signature;
    EXPECT_EQ(gossip::check_their_signatures(for_alice, wrong_funding).error().message,
              "announcement_signatures with a bitcoin_signature that is not the peer's funding key's");
    // Our own keys must be the ones the announcement names.
    EXPECT_FALSE(gossip::sign_announcement(for_alice, bob.node, alice.funding).has_value());
}

}  // namespace
}  // namespace ln
