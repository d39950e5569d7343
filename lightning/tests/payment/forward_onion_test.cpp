// A payment through a middle node, as the onions and error packets see it: the middle node
// peels its layer and passes the rest on; a failure from the payee comes back wrapped by the
// middle node with the secret it recomputes from the onion's key (which is all it stores), and
// the payer reads it and blames the right hop. The middle node's own refusals carry its signed
// channel_update.
#include "gossip/own_channel_update.hpp"
#include "onion/error_packet.hpp"
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"

#include <gtest/gtest.h>

namespace ln::onion {
namespace {

crypto::PrivateKey key(std::uint8_t byte) { return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value(); }

struct Route {
    crypto::PrivateKey bob = key(0x0b), carol = key(0x0c);
    crypto::Bytes32 payment_hash{};
    BuiltOnion built;
    PeeledOnion at_bob;
    ForwardPayload forward;

    Route() {
        payment_hash.fill(0x42);
        ForwardPayload to_carol{50'000, 700, 0x0000670000010000};
        FinalPayload at_carol{50'000, 700, PaymentData{crypto::Bytes32{}, 50'000}, std::nullopt};
        std::vector<OnionHop> hops{{bob.public_key(), encode_hop_payload(to_carol)},
                                   {carol.public_key(), encode_hop_payload(at_carol)}};
        built = build_onion(hops, key(0x5e), payment_hash).value();
        at_bob = peel_onion(OnionView(built.packet), bob, payment_hash).value();
        forward = std::get<ForwardPayload>(parse_hop_payload(at_bob.payload, at_bob.is_final()).value());
    }
    //! What Bob keeps of the incoming onion: its ephemeral key, which gives the secret again.
    SharedSecret bob_secret_again() const {
        auto onion_key = crypto::PublicKey::parse(std::span(built.packet).subspan(1, 33)).value();
        return bob.ecdh(onion_key);
    }
};

TEST(ForwardOnion, TheMiddleNodePassesTheRestOnAndWrapsTheAnswer) {
    Route r;
    ASSERT_FALSE(r.at_bob.is_final());
    EXPECT_EQ(r.forward.short_channel_id, 0x0000670000010000u);
    EXPECT_EQ(r.bob_secret_again(), r.at_bob.shared_secret);
    auto at_carol = peel_onion(OnionView(*r.at_bob.next_packet), r.carol, r.payment_hash).value();
    ASSERT_TRUE(at_carol.is_final());

    // Carol refuses; Bob wraps; Alice blames Carol (hop 1) and reads her failure.
    wire::failure::IncorrectOrUnknownPaymentDetails details;
    details.htlc_msat = 50'000;
    details.height = 600;
    auto from_carol = build_error_packet(at_carol.shared_secret, wire::FailureMessage{details}).value();
    auto from_bob = wrap_error_packet(r.bob_secret_again(), from_carol);
    auto read = decrypt_error_packet(from_bob, r.built.shared_secrets);
    ASSERT_TRUE(read.has_value()) << read.error().reason;
    EXPECT_EQ(read->hop_index, 1u);
    EXPECT_EQ(std::get<wire::failure::IncorrectOrUnknownPaymentDetails>(read->failure), details);
    // Unwrapped by Bob, Alice cannot read it: the wrapping is what makes the hop known.
    EXPECT_FALSE(decrypt_error_packet(from_carol, r.built.shared_secrets).has_value());
}

TEST(ForwardOnion, TheMiddleNodesOwnFailuresNameItAndCarryItsUpdate) {
    Route r;
    gossip::OwnChannelUpdate fields;
    fields.short_channel_id = r.forward.short_channel_id;
    fields.peer = r.carol.public_key();
    fields.fee_base_msat = 1000;
    fields.fee_proportional_millionths = 100;
    fields.cltv_expiry_delta = 72;
    wire::failure::FeeInsufficient failure;
    failure.htlc_msat = 50'000;
    failure.channel_update = gossip::make_channel_update(fields, r.bob).encode().value();
    auto packet = build_error_packet(r.bob_secret_again(), wire::FailureMessage{failure}).value();
    auto read = decrypt_error_packet(packet, r.built.shared_secrets);
    ASSERT_TRUE(read.has_value()) << read.error().reason;
    EXPECT_EQ(read->hop_index, 0u);
    const auto& got = std::get<wire::failure::FeeInsufficient>(read->failure);
    // The update comes with its type, and Alice can check Bob signed it.
    ASSERT_GE(got.channel_update.size(), 2u);
    EXPECT_EQ(got.channel_update[0] << 8 | got.channel_update[1], wire::ChannelUpdate::TYPE);
    auto update = wire::ChannelUpdate::decode(crypto::ByteView(got.channel_update).subspan(2)).value();
    EXPECT_TRUE(gossip::channel_update_signed_by(update, r.bob.public_key()));
    EXPECT_EQ(update.fee_base_msat, 1000u);

    // Carol could not read her onion (update_fail_malformed_htlc): Bob answers with the code and
    // the onion's hash under his own secret, and Alice reads that Bob's next hop could not.
    const auto sha = crypto::sha256(*r.at_bob.next_packet);
    std::vector<std::uint8_t> malformed{0x80 | 0x40, 5};  // BADONION|PERM|5: invalid_onion_hmac
    malformed.insert(malformed.end(), sha.begin(), sha.end());
    auto converted = build_error_packet(r.bob_secret_again(), malformed);
    auto read_malformed = decrypt_error_packet(converted, r.built.shared_secrets);
    ASSERT_TRUE(read_malformed.has_value()) << read_malformed.error().reason;
    EXPECT_EQ(read_malformed->hop_index, 0u);
    const auto& hmac = std::get<wire::failure::InvalidOnionHmac>(read_malformed->failure);
    EXPECT_EQ(hmac.sha256_of_onion, sha);
}

}  // namespace
}  // namespace ln::onion
