// Error packets: both BOLT 4 error vectors step by step (the JSON one and the traced one with
// its intermediate keys and streams), and what the sender makes of packets that do not open.
#include "onion/error_packet.hpp"

#include "onion/sphinx.hpp"
#include "onion_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::onion;
using namespace ln::onion::test;

// The packet is built at the last hop, wrapped at each hop before it and opened by the sender,
// with the vector's keys and bytes checked on the way.
TEST(ErrorPacket, TheBolt4ErrorVectorWrapsAndOpens) {
    const auto vectors = load("bolt04-onion-error-test.json");
    const auto& hops = vectors["generate"]["hops"];
    std::vector<SharedSecret> secrets;
    // The secrets stay in route order, which decrypt_error_packet relies on: the index it reports
    // is a position in this list.
    for (const auto& hop : hops) secrets.push_back(bytes32(hop["hop_shared_secret"]));

    const auto& failing = hops.back();
    EXPECT_EQ(hex(derive_key("um", secrets.back())), failing["um_key"].get<std::string>());
    // The unobfuscated packet after its HMAC is the vector's payload.
    const Bytes failure = unhex(vectors["generate"]["failure_message"]);
    auto packet = build_error_packet(secrets.back(), failure);
    // 32 bytes of HMAC, two length fields of 2 bytes each, and 256 bytes of failure and padding
    // make 292.
    ASSERT_EQ(packet.size(), 292u);
    // Wrapping XORs the packet with a stream that depends only on the secret and the length. A
    // second wrap with the same secret therefore takes off the layer that build_error_packet put
    // on.
    const auto opened = wrap_error_packet(secrets.back(), packet);
    EXPECT_EQ(hex(Bytes(opened.begin() + 32, opened.end())), failing["payload"].get<std::string>());

    // The loop starts one before the failing hop, whose layer is already on. With five secrets it
    // visits 3, 2, 1 and 0.
    for (std::size_t i = secrets.size() - 1; i-- > 0;) {
        EXPECT_EQ(hex(derive_key("ammag", secrets[i])), hops[i]["ammag_key"].get<std::string>());
        packet = wrap_error_packet(secrets[i], packet);
    }
    EXPECT_EQ(hex(packet), vectors["errorpacket"].get<std::string>());

    const auto decrypted = decrypt_error_packet(packet, secrets);
    ASSERT_TRUE(decrypted) << decrypted.error().reason;
    EXPECT_EQ(decrypted->hop_index, 4u);
    EXPECT_TRUE(std::holds_alternative<ln::wire::failure::TemporaryNodeFailure>(decrypted->failure));

    // The typed builder writes the same bytes.
    EXPECT_EQ(build_error_packet(secrets.back(),
                                 ln::wire::FailureMessage(ln::wire::failure::TemporaryNodeFailure{}))
                  .value(),
              build_error_packet(secrets.back(), failure));
}

TEST(ErrorPacket, TheTracedBolt4ErrorMatchesAtEveryStep) {
    const auto trace = load("bolt04-error-trace.json");
    // The route's secrets come from building an onion to the trace's nodes with its session key.
    std::vector<OnionHop> hops;
    // The payload is only a filler: shared secrets depend on the session key and the node ids, not
    // on what the hops are told.
    for (const auto& key : trace["pubkeys"]) hops.push_back({public_key(key), Bytes{0x02, 0x00}});
    const auto secrets =
        build_onion(hops, private_key(trace["session_key"]), Bytes(32, 0)).value().shared_secrets;
    EXPECT_EQ(hex(secrets.back()), trace["failure_source_shared_secret"].get<std::string>());
    EXPECT_EQ(hex(derive_key("um", secrets.back())), trace["um_key"].get<std::string>());

    // The failure is 320 bytes (a 300-byte TLV extension) padded to 1024 with the rest.
    const Bytes failure_and_padding = unhex(trace["encoded_failure_message"]);
    // The trace gives failure and padding as one run of bytes. Only the first 320 are the failure,
    // and the builder has to add the other 704 itself.
    const Bytes failure(failure_and_padding.begin(), failure_and_padding.begin() + 320);
    // The last argument is the size of failure and padding together, so the packet comes to 32 + 2
    // + 2 + 1024 = 1060 bytes.
    auto packet = build_error_packet(secrets.back(), failure, 1024);
    const auto raw = wrap_error_packet(secrets.back(), packet);
    EXPECT_EQ(hex(raw), trace["raw_error_packet"].get<std::string>());
    EXPECT_EQ(hex(Bytes(raw.begin() + 32, raw.end())), trace["payload"].get<std::string>());

    // The trace lists the failing node first, so the flag holds for the first step only and keeps
    // its layer from being applied twice, which would cancel it.
    bool failing_hop = true;
    for (const auto& step : trace["forwarding"]) {
        const std::size_t node = step["node"];
        SCOPED_TRACE("node " + std::to_string(node));
        EXPECT_EQ(hex(secrets[node]), step["shared_secret"].get<std::string>());
        EXPECT_EQ(hex(derive_key("ammag", secrets[node])), step["ammag_key"].get<std::string>());
        // The stream must be as long as the whole packet, since the layer covers the HMAC and the
        // lengths too.
        EXPECT_EQ(hex(cipher_stream(derive_key("ammag", secrets[node]), packet.size())),
                  step["stream"].get<std::string>());
        // The failing node's own obfuscation was applied by build_error_packet.
        if (!failing_hop) packet = wrap_error_packet(secrets[node], packet);
        failing_hop = false;
        EXPECT_EQ(hex(packet), step["error_packet"].get<std::string>());
    }

    const auto decrypted = decrypt_error_packet(packet, secrets);
    ASSERT_TRUE(decrypted) << decrypted.error().reason;
    EXPECT_EQ(decrypted->hop_index, 4u);
    const auto& details = std::get<ln::wire::failure::IncorrectOrUnknownPaymentDetails>(decrypted->failure);
    EXPECT_EQ(details.htlc_msat, 100u);
    EXPECT_EQ(details.height, 800000u);
}

// Error packets need nothing of a route but its shared secrets, so three distinct made-up ones
// replace an onion here.
std::vector<SharedSecret> three_secrets() {
    return {bytes32(std::string(64, '1')), bytes32(std::string(64, '2')), bytes32(std::string(64, '3'))};
}

// Adds the layers of the hops between the source and the sender, nearest to the source first. For
// source 2 those are 1 and then 0; for source 0 the packet comes back unchanged.
Bytes wrapped_back(const std::vector<SharedSecret>& secrets, std::size_t source, Bytes packet) {
    for (std::size_t i = source; i-- > 0;) packet = wrap_error_packet(secrets[i], packet);
    return packet;
}

// The sender takes off one layer after another until an HMAC matches, and the position where it
// does names the source.
TEST(ErrorPacket, EachHopIsNamedAsTheSourceOfItsOwnError) {
    const auto secrets = three_secrets();
    const ln::wire::failure::FeeInsufficient fee{.htlc_msat = 12345, .channel_update = {0xab, 0xcd}};
    for (std::size_t source = 0; source < secrets.size(); ++source) {
        const auto packet = wrapped_back(secrets, source, build_error_packet(secrets[source], fee).value());
        const auto decrypted = decrypt_error_packet(packet, secrets);
        ASSERT_TRUE(decrypted) << decrypted.error().reason;
        EXPECT_EQ(decrypted->hop_index, source);
        EXPECT_EQ(std::get<ln::wire::failure::FeeInsufficient>(decrypted->failure).htlc_msat, 12345u);
    }
}

// Two kinds of failure are told apart. If no hop's HMAC matches, the error has no hop index; if
// one matches but the content cannot be read, the index is still given.
TEST(ErrorPacket, PacketsThatDoNotOpenAreUnreadableNeverACrash) {
    const auto secrets = three_secrets();
    const auto good = wrapped_back(secrets, 2, build_error_packet(secrets[2], Bytes{0x20, 0x02}));

    Bytes altered = good;
    altered[100] ^= 1;  // a hop changed a byte on the way back
    // The noise has the length of a real packet, 292, so it cannot be turned away for its size
    // alone.
    const auto noise = cipher_stream(bytes32(std::string(64, '9')), 292);
    // The 35-byte packet is one short of the HMAC and the two length fields, 36 in all. The one
    // cut to 200 has a full header, but its HMAC was made over more bytes than are left.
    for (const auto& packet :
         {altered, noise, Bytes{}, Bytes(35, 0), Bytes(good.begin(), good.begin() + 200)}) {
        const auto decrypted = decrypt_error_packet(packet, secrets);
        ASSERT_FALSE(decrypted);
        EXPECT_FALSE(decrypted.error().hop_index);
        EXPECT_FALSE(decrypted.error().reason.empty());
    }
    // Not our route's secrets.
    EXPECT_FALSE(decrypt_error_packet(good, std::vector<SharedSecret>{secrets[0], secrets[1]}));

    // The source authenticates, but what it sent cannot be read: the hop is still named.
    struct Case {
        std::string name;
        Bytes failure;
        std::size_t padded_size;
    };
    // An empty failure has no code, one byte is half a code, and 0x400f promises an amount and a
    // height but brings a single byte. The padding to 256 keeps the packets themselves well
    // formed.
    for (const auto& c : std::vector<Case>{{"empty failure", {}, 256},
                                           {"one byte failure", {0x40}, 256},
                                           {"data missing", {0x40, 0x0f, 0x00}, 256}}) {
        SCOPED_TRACE(c.name);
        const auto packet =
            wrapped_back(secrets, 1, build_error_packet(secrets[1], c.failure, c.padded_size));
        const auto decrypted = decrypt_error_packet(packet, secrets);
        ASSERT_FALSE(decrypted);
        EXPECT_EQ(decrypted.error().hop_index, std::optional<std::size_t>(1));
    }

    // A failure length that runs past the packet, with a correct HMAC over it.
    Bytes body = {0x01, 0x00, 0x20, 0x02};
    // The HMAC is made by hand with the um key of hop 0, so the packet passes authentication and
    // the length check itself is put to the test.
    const auto hmac = ln::crypto::hmac_sha256(derive_key("um", secrets[0]), body);
    Bytes lying(hmac.begin(), hmac.end());
    lying.insert(lying.end(), body.begin(), body.end());
    // One wrap is enough, because the source is hop 0 and no hop lies between it and the sender.
    const auto decrypted = decrypt_error_packet(wrap_error_packet(secrets[0], lying), secrets);
    ASSERT_FALSE(decrypted);
    // Hop 0 is a valid index and differs from an empty one, so the comparison is with an optional
    // that holds zero.
    EXPECT_EQ(decrypted.error().hop_index, std::optional<std::size_t>(0));
}

}  // namespace
