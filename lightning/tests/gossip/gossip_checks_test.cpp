// The checks of a peer's gossip, on messages Electrum encoded and signed (its lnmsg and ecc, see
// data/gossip/make_electrum_signed.py): each passes as sent, and one changed byte, another
// chain, the wrong signer or an update we already hold turns it away.
#include "gossip/gossip_checks.hpp"

#include "bitcoin/network.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace ln {
namespace {

// The messages are kept as raw bytes with their two-byte type in front, because the checks take
// the bytes as sent beside the decoded form.
struct Fixture {
    crypto::Bytes32 chain_hash{};
    std::vector<std::uint8_t> announcement, update_0, update_1, node;
};

// The file is read and decoded on the first call only; later calls return the same const object,
// so a test that alters a message must copy it first. If reading throws, the static stays
// uninitialised and the next call tries again.
const Fixture& electrum_signed() {
    static const Fixture fixture = [] {
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/gossip/electrum-signed.json");
        const auto json = nlohmann::json::parse(in);
        Fixture f;
        const auto chain = hex::decode(json.at("chain_hash").get<std::string>()).value();
        std::copy(chain.begin(), chain.end(), f.chain_hash.begin());
        f.announcement = hex::decode(json.at("channel_announcement").get<std::string>()).value();
        f.update_0 = hex::decode(json.at("channel_update_0").get<std::string>()).value();
        f.update_1 = hex::decode(json.at("channel_update_1").get<std::string>()).value();
        f.node = hex::decode(json.at("node_announcement").get<std::string>()).value();
        return f;
    }();
    return fixture;
}

// Skips the two-byte message type, which the decoders do not expect. A message that fails to
// decode makes value() throw, so this is only for bytes that must still decode.
template <class T>
T decoded(const std::vector<std::uint8_t>& message) {
    return T::decode(crypto::ByteView(message).subspan(2)).value();
}

// Returns a decoding failure as a refusal instead of throwing, so tests may change bytes freely,
// even inside a public key. The raw bytes go to the check together with the decoded message.
Result<void> check_announcement(const std::vector<std::uint8_t>& bytes, const crypto::Bytes32& chain) {
    auto message = wire::ChannelAnnouncement::decode(crypto::ByteView(bytes).subspan(2));
    if (!message) return std::unexpected(message.error());  // a key no longer on the curve
    return gossip::check_channel_announcement(bytes, *message, chain);
}

// The two node ids an update's signature is checked against, taken from the announcement, with the
// timestamp of the update already held; none means that no update is held yet.
gossip::AnnouncedEnds ends(std::optional<std::uint32_t> held = std::nullopt) {
    const auto a = decoded<wire::ChannelAnnouncement>(electrum_signed().announcement);
    return {a.node_id_1, a.node_id_2, held};
}

TEST(GossipChecks, ElectrumSignedGossipPasses) {
    const auto& f = electrum_signed();
    // Ties the chain hash in the data file to regtest, so that mainnet and testnet really are
    // other chains in the tests below.
    ASSERT_EQ(f.chain_hash, bitcoin::genesis_hash(Network::Regtest));
    EXPECT_TRUE(check_announcement(f.announcement, f.chain_hash).has_value());
    // A fixed clock keeps the result independent of the machine's time. New test data stamped more
    // than the allowed lead after this moment would come out as TooFarAhead.
    const std::uint32_t now = 1'700'000'500;
    for (const auto* bytes : {&f.update_0, &f.update_1}) {
        // Both updates are checked with the same ends; the direction bit in each one selects whose
        // key must have signed it.
        auto freshness = gossip::check_channel_update(*bytes, decoded<wire::ChannelUpdate>(*bytes), f.chain_hash,
                                                      ends(), now);
        ASSERT_TRUE(freshness.has_value()) << freshness.error().message;
        EXPECT_EQ(*freshness, gossip::Freshness::Newer);
    }
    auto node = gossip::check_node_announcement(f.node, decoded<wire::NodeAnnouncement>(f.node), true,
                                                std::nullopt, now);
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(*node, gossip::Freshness::Newer);
}

// Every signature covers every byte after the signatures: a change anywhere (in a signature, in
// a key, in the short channel id, in the last byte) fails the announcement.
TEST(GossipChecks, AnnouncementWithAnyByteChangedFails) {
    const auto& f = electrum_signed();
    const std::size_t size = f.announcement.size();
    // Offsets count from the type: 2 bytes, four signatures of 64, the 2-byte features length, the
    // chain hash of 32, then the short channel id. They assume empty features; otherwise the later
    // offsets would land in other fields.
    const struct {
        std::size_t offset;
        const char* what;
    } cases[] = {{2, "node_signature_1"},        {2 + 64 + 10, "node_signature_2"},
                 {2 + 128 + 33, "bitcoin_signature_1"}, {2 + 192 + 63, "bitcoin_signature_2"},
                 {2 + 256 + 2 + 5, "chain hash"},    {2 + 256 + 2 + 32 + 3, "short channel id"},
                 {size - 1, "last byte of bitcoin_key_2"}};
    // Starts from a fresh copy each round, so exactly one bit differs from the signed message.
    for (const auto& c : cases) {
        auto bytes = f.announcement;
        bytes[c.offset] ^= 0x01;
        // The chain hash changed to another chain is refused before the signatures are looked at.
        EXPECT_FALSE(check_announcement(bytes, f.chain_hash).has_value()) << c.what;
    }
    // The bytes are untouched here, so only the expected chain can cause the refusal.
    EXPECT_FALSE(check_announcement(f.announcement, bitcoin::genesis_hash(Network::Mainnet)).has_value());
    // Trailing bytes a later version adds are covered too.
    auto longer = f.announcement;
    longer.push_back(0);
    EXPECT_FALSE(check_announcement(longer, f.chain_hash).has_value());
}

// The signatures move with their ids, so each still stands beside its own key. The signed bytes
// have changed all the same, and the expected message shows that the order of the ids is checked
// before the signatures.
TEST(GossipChecks, AnnouncementWithEndsSwappedFails) {
    const auto& f = electrum_signed();
    auto a = decoded<wire::ChannelAnnouncement>(f.announcement);
    std::swap(a.node_id_1, a.node_id_2);
    std::swap(a.node_signature_1, a.node_signature_2);
    const auto bytes = a.encode().value();
    const auto checked = gossip::check_channel_announcement(bytes, a, f.chain_hash);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "channel_announcement whose node_id_1 is not below node_id_2");
}

// Covers three outcomes: accepted as newer, a successful result that says the update is not newer
// or too far ahead, and an error. Timestamps that are merely unsuitable are not errors; a wrong
// signer is.
TEST(GossipChecks, ChannelUpdateCases) {
    const auto& f = electrum_signed();
    // Clocks and held timestamps below are set relative to the update's own timestamp, so the
    // cases still hold if the data is made again.
    const std::uint32_t t0 = decoded<wire::ChannelUpdate>(f.update_0).timestamp;
    auto swapped = ends();
    std::swap(swapped.node_1, swapped.node_2);
    auto flipped_byte = f.update_0;
    // Skips type 2, signature 64, chain hash 32, short channel id 8, timestamp 4 and message_flags
    // 1, which gives offset 111. The lowest bit is the direction, so the other end's key is now
    // looked up, and the signed bytes no longer match either.
    flipped_byte[2 + 64 + 32 + 8 + 4 + 1] ^= 0x01;  // channel_flags: now claims direction 1
    // The held timestamp must be strictly lower for Newer; an equal one gives NotNewer. The clock
    // limit is inclusive: a lead of exactly MAX_UPDATE_CLOCK_AHEAD_SECONDS passes, and one second
    // more gives TooFarAhead.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        gossip::AnnouncedEnds ends;
        std::uint32_t now;
        std::optional<gossip::Freshness> expected;  // none: refused
    } cases[] = {
        {"as sent", f.update_0, ends(), t0 + 10, gossip::Freshness::Newer},
        {"older one held", f.update_0, ends(t0 - 1), t0 + 10, gossip::Freshness::Newer},
        {"same timestamp held", f.update_0, ends(t0), t0 + 10, gossip::Freshness::NotNewer},
        {"newer one held", f.update_0, ends(t0 + 1), t0 + 10, gossip::Freshness::NotNewer},
        {"a day ahead of our clock", f.update_0, ends(), t0 - gossip::MAX_UPDATE_CLOCK_AHEAD_SECONDS,
         gossip::Freshness::Newer},
        {"more than a day ahead", f.update_0, ends(), t0 - gossip::MAX_UPDATE_CLOCK_AHEAD_SECONDS - 1,
         gossip::Freshness::TooFarAhead},
        {"ends swapped: signed by the other end", f.update_0, swapped, t0 + 10, std::nullopt},
        {"direction bit changed", flipped_byte, ends(), t0 + 10, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = gossip::check_channel_update(c.bytes, decoded<wire::ChannelUpdate>(c.bytes), f.chain_hash, c.ends,
                                                c.now);
        if (c.expected) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a success.
            ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, *c.expected) << c.what;
        } else {
            EXPECT_FALSE(got.has_value()) << c.what;
        }
    }
    EXPECT_FALSE(gossip::check_channel_update(f.update_1, decoded<wire::ChannelUpdate>(f.update_1),
                                              bitcoin::genesis_hash(Network::Testnet), ends(), t0)
                     .has_value());
    // Without htlc_maximum_msat (must_be_one clear) an update is refused even when well signed.
    auto update = decoded<wire::ChannelUpdate>(f.update_0);
    // The flag and the field are cleared together so that the encoded message agrees with itself.
    // The signature is still the one made for the original bytes, so the expected message shows
    // that the missing field is reported before the signature is looked at.
    update.message_flags = 0;
    update.htlc_maximum_msat.reset();
    const auto bytes = update.encode().value();
    const auto refused = gossip::check_channel_update(bytes, update, f.chain_hash, ends(), t0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "channel_update without htlc_maximum_msat");
}

TEST(GossipChecks, NodeAnnouncementCases) {
    const auto& f = electrum_signed();
    const auto node = decoded<wire::NodeAnnouncement>(f.node);
    auto alias_changed = f.node;
    // After the alias comes only the two-byte length of the addresses, as long as the test data
    // lists none, so the third byte from the end is the alias's last. The changed message still
    // decodes, which leaves the signature to refuse it.
    alias_changed[alias_changed.size() - 3] ^= 0x20;  // in the alias padding
    const std::uint32_t now = node.timestamp + 10;
    EXPECT_FALSE(gossip::check_node_announcement(alias_changed, decoded<wire::NodeAnnouncement>(alias_changed), true,
                                                 std::nullopt, now)
                     .has_value());
    // The same message passes with true in this place, so the flag alone causes the refusal.
    EXPECT_FALSE(gossip::check_node_announcement(f.node, node, false, std::nullopt, now).has_value());
    // The same rule as for channel updates: an equal timestamp is not newer, one second more is.
    EXPECT_EQ(gossip::check_node_announcement(f.node, node, true, node.timestamp, now).value(),
              gossip::Freshness::NotNewer);
    EXPECT_EQ(gossip::check_node_announcement(f.node, node, true, node.timestamp - 1, now).value(),
              gossip::Freshness::Newer);
}

// On success the check hands back the output's amount in satoshis. The last argument says whether
// the output is spent, and a matching script does not make up for that.
TEST(GossipChecks, FundingOutputMustBeTheUnspentTwoOfTwo) {
    const auto a = decoded<wire::ChannelAnnouncement>(electrum_signed().announcement);
    const auto script = gossip::announced_funding_script(a);
    ASSERT_EQ(script.size(), 34u);  // OP_0 <32-byte script hash>
    EXPECT_EQ(gossip::check_funding_output(a, script, 1'000'000, false).value(), 1'000'000u);
    EXPECT_EQ(gossip::check_funding_output(a, script, 1'000'000, true).error().message,
              "the announced channel's funding output is spent");
    // Putting a node id in place of a bitcoin key gives a valid script for a different pair of
    // keys. Amount and spent flag stay as in the passing case, so only the script comparison can
    // refuse it.
    auto other = a;
    std::swap(other.bitcoin_key_1, other.node_id_1);
    EXPECT_FALSE(gossip::check_funding_output(a, gossip::announced_funding_script(other), 1'000'000, false)
                     .has_value());
}

}  // namespace
}  // namespace ln
