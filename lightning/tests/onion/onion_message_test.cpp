// Onion messages: the BOLT 4 vector built byte for byte (a hop we blind joined to Dave's path)
// and peeled at every hop, and the messages a relay or final node must drop.
#include "onion/onion_message.hpp"
#include "onion/route_blinding.hpp"
#include "onion/sphinx.hpp"

#include "onion_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::onion;
using namespace ln::onion::test;
namespace wire = ln::wire;

// The whole message is encoded, path key included, so a comparison covers more than the onion
// packet.
std::string encoded(const wire::OnionMessage& message) { return hex(message.encode().value()); }

// The message is built from the vector's keys, then handed from hop to hop: what one peel says to
// forward is the input of the next, until the last hop finds it is the recipient.
TEST(OnionMessage, VectorBuiltAndPeeledAtEveryHop) {
    const auto vector = load("bolt04-blinded-onion-message-onion-test.json");
    const auto& generate = vector["generate"]["hops"];
    const auto& route = vector["route"]["hops"];
    // Dave's path starts at Bob; the sender reaches Bob through Alice.
    wire::BlindedPath daves_path;
    daves_path.first_node_id = public_key(generate[0]["tlvs"]["next_node_id"]);
    daves_path.first_path_key = public_key(generate[0]["tlvs"]["next_path_key_override"]);
    // The loop starts at 1 because entry 0 is Alice, who is not part of Dave's path and is blinded
    // by the sender.
    for (std::size_t i = 1; i < route.size(); ++i)
        daves_path.path.push_back({public_key(route[i]["blinded_node_id"]), unhex(route[i]["encrypted_recipient_data"])});
    wire::OnionmsgTlv hello;
    // The content is a record of a type the message format does not name, so it travels in the
    // unknown list and must come out there unchanged.
    hello.unknown.push_back({1, unhex(vector["onionmessage"]["unknown_tag_1"])});
    const std::vector<ln::crypto::PublicKey> to_bob = {public_key(vector["route"]["first_node_id"])};
    // Both private keys are taken from the vector, one for the path key and one for the onion's
    // session. With random ones the bytes could not be compared.
    const auto built = build_onion_message(to_bob, daves_path, hello, private_key(generate[0]["path_key_secret"]),
                                           private_key(vector["generate"]["session_key"]));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(std::get<ln::crypto::PublicKey>(built->first_node), to_bob.front());
    EXPECT_EQ(hex(built->message.onion_message_packet), vector["onionmessage"]["onion_message_packet"].get<std::string>());

    const auto& decrypt = vector["decrypt"]["hops"];
    wire::OnionMessage message = built->message;
    for (std::size_t i = 0; i < decrypt.size(); ++i) {
        SCOPED_TRACE(decrypt[i]["alias"].get<std::string>());
        EXPECT_EQ(encoded(message), decrypt[i]["onion_message"].get<std::string>());
        // A hop needs only its own node key; the path key it has to combine with it arrives inside
        // the message.
        const auto peeled = peel_onion_message(message, private_key(decrypt[i]["privkey"]));
        ASSERT_TRUE(peeled.has_value()) << peeled.error().message;
        if (i + 1 < decrypt.size()) {
            const auto* forward = std::get_if<OnionMessageToForward>(&*peeled);
            ASSERT_NE(forward, nullptr);
            EXPECT_EQ(std::get<ln::crypto::PublicKey>(forward->next), public_key(decrypt[i]["next_node_id"]));
            // The forwarded message carries the packet and the path key for the next hop, and the
            // next round checks both against the vector.
            message = forward->message;
            continue;
        }
        const auto* ours = std::get_if<OnionMessageForUs>(&*peeled);
        ASSERT_NE(ours, nullptr);
        // The path id lies in the recipient's encrypted data, so reading it back shows that the
        // last hop opened its part of the path.
        EXPECT_EQ(hex(ours->path_id.value()), generate[3]["tlvs"]["path_id"].get<std::string>());
        EXPECT_EQ(ours->content.unknown, hello.unknown);
    }
}

//! A path of `nodes` with the given recipient data per hop.
wire::BlindedPath path_through(const std::vector<ln::crypto::PrivateKey>& nodes,
                               const std::vector<wire::EncryptedDataTlv>& data) {
    std::vector<BlindingHop> hops;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        wire::Writer w;
        // An ASSERT would not compile here, since it returns without a value and this function has
        // one to return.
        EXPECT_TRUE(data[i].encode(w).has_value());
        hops.push_back({nodes[i].public_key(), w.take()});
    }
    // The fixed key makes the same path come out on every run.
    return build_blinded_path(hops, repeated_key(0x70)).value();
}

// Gives a relay the one thing it needs, the node to pass the message to; tests add to the result
// what a relay should not have.
wire::EncryptedDataTlv to(const ln::crypto::PublicKey& next) {
    wire::EncryptedDataTlv data;
    data.next_node_id = wire::EncryptedDataTlv::NextNodeId{next};
    return data;
}

// A message that works is peeled first. Each later case changes one thing about it, so the drop
// can be laid to that change.
TEST(OnionMessage, RelayAndFinalNodesDropWhatBreaksTheRules) {
    const auto relay = repeated_key(0x31), recipient = repeated_key(0x32);
    wire::EncryptedDataTlv final_data;
    final_data.path_id = wire::EncryptedDataTlv::PathId{{9}};
    wire::OnionmsgTlv request;
    request.invoice_request = wire::OnionmsgTlv::InvoiceRequest{{1, 2, 3}};
    // No hops are put before the path, so the message goes straight to the path's first node. The
    // builder accepts the faulty recipient data, and the refusal is left to the peeling node.
    const auto send = [&](const wire::BlindedPath& path, const wire::OnionmsgTlv& content) {
        return build_onion_message({}, path, content, repeated_key(0x71), repeated_key(0x72)).value().message;
    };

    const auto good = send(path_through({relay, recipient}, {to(recipient.public_key()), final_data}), request);
    const auto forwarded = peel_onion_message(good, relay);
    ASSERT_TRUE(forwarded.has_value()) << forwarded.error().message;
    const auto next = std::get<OnionMessageToForward>(*forwarded).message;
    const auto received = peel_onion_message(next, recipient);
    ASSERT_TRUE(received.has_value()) << received.error().message;
    EXPECT_EQ(std::get<OnionMessageForUs>(*received).content.invoice_request, request.invoice_request);

    // The onion's outer layer is meant for the relay, so the recipient's key derives another
    // secret and the HMAC does not match.
    EXPECT_FALSE(peel_onion_message(good, recipient).has_value()) << "not the first hop";
    auto altered = good;
    // Byte 40 lies behind the version byte and the 33-byte public key, in the encrypted payloads,
    // which the HMAC covers.
    altered.onion_message_packet[40] ^= 1;
    EXPECT_FALSE(peel_onion_message(altered, relay).has_value());

    // The next node is present and valid; it is the path id, meant for the final node, that makes
    // the relay refuse.
    auto with_path_id = to(recipient.public_key());
    with_path_id.path_id = wire::EncryptedDataTlv::PathId{{1}};
    EXPECT_FALSE(peel_onion_message(send(path_through({relay, recipient}, {with_path_id, final_data}), request), relay));

    EXPECT_FALSE(peel_onion_message(send(path_through({relay, recipient}, {wire::EncryptedDataTlv{}, final_data}), request), relay))
        << "no next node";

    // The path has the recipient alone, so the final node's own check is reached without a relay
    // in between.
    auto with_features = final_data;
    with_features.allowed_features = wire::EncryptedDataTlv::AllowedFeatures{{0x02}};
    EXPECT_FALSE(peel_onion_message(send(path_through({recipient}, {with_features}), request), recipient));

    // Request and error are both valid contents by themselves, but a message may carry just one of
    // them.
    auto two_payloads = request;
    two_payloads.invoice_error = wire::OnionmsgTlv::InvoiceError{{5}};
    EXPECT_FALSE(peel_onion_message(send(path_through({recipient}, {final_data}), two_payloads), recipient));
}

TEST(OnionMessage, RelayHopCarryingContentIsDropped) {
    // A sender that puts content in a relay's payload: built by hand, since our builder never does.
    const auto relay = repeated_key(0x31), recipient = repeated_key(0x32);
    // The path itself is in order, so only the extra content in the payloads can cause the drop.
    const auto path = path_through({relay, recipient}, {to(recipient.public_key()), wire::EncryptedDataTlv{}});
    std::vector<OnionHop> hops;
    for (std::size_t i = 0; i < path.path.size(); ++i) {
        wire::OnionmsgTlv payload;
        payload.encrypted_recipient_data = wire::OnionmsgTlv::EncryptedRecipientData{path.path[i].encrypted_recipient_data};
        // Type 65 is odd, and an odd record that is not known may be skipped. The relay must
        // refuse it for being content, not for being unknown.
        payload.unknown.push_back({65, {1}});
        wire::Writer w;
        ASSERT_TRUE(payload.encode(w).has_value());
        // The onion is built to the blinded node ids, and the relay can peel it only with a key it
        // derives from the path key set below.
        hops.push_back({path.path[i].blinded_node_id, w.take()});
    }
    wire::OnionMessage message;
    message.path_key = path.first_path_key;
    message.onion_message_packet = build_packet(hops, repeated_key(0x72), {}, ONION_MESSAGE_PAYLOADS_SIZE).value();
    EXPECT_FALSE(peel_onion_message(message, relay).has_value());
}

TEST(OnionMessage, LargeContentTakesTheLargerPacket) {
    const auto recipient = repeated_key(0x32);
    wire::OnionmsgTlv big;
    // 4000 bytes of invoice do not fit the smaller payload area, so the builder has to change to
    // the larger one by itself.
    big.invoice = wire::OnionmsgTlv::Invoice{std::vector<std::uint8_t>(4000, 7)};
    const auto message = build_onion_message({}, path_through({recipient}, {wire::EncryptedDataTlv{}}), big,
                                             repeated_key(0x71), repeated_key(0x72));
    ASSERT_TRUE(message.has_value());
    // The version byte, the 33-byte public key and the 32-byte HMAC surround the payloads, whose
    // size is the only part that differs.
    EXPECT_EQ(message->message.onion_message_packet.size(), 1 + 33 + LARGE_ONION_MESSAGE_PAYLOADS_SIZE + 32);
    const auto received = peel_onion_message(message->message, recipient);
    ASSERT_TRUE(received.has_value()) << received.error().message;
    // Size alone would not show that the payload was laid out well, so the recipient must also get
    // back the same invoice.
    EXPECT_EQ(std::get<OnionMessageForUs>(*received).content.invoice, big.invoice);
}

}  // namespace
